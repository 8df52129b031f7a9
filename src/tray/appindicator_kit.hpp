#pragma once

// The menu as a StatusNotifierItem (libayatana-appindicator3 over GTK 3), for Linux desktops whose
// session bus has a StatusNotifierWatcher. GTK runs on the thread that called run() (the main
// thread); every change is made in memory first and then carried out there, in order.

#include <filesystem>
#include <memory>
#include <optional>

#include "tray/bounded_task.hpp"
#include "tray/memory_kit.hpp"

namespace tarvikvx::tray {

// True when the session bus can be reached without starting one and a StatusNotifierWatcher owns
// its name there.
bool statusNotifierWatcherPresent();

// Opens GTK's display on the calling thread (once per process); false without a display.
bool initGtk();

class AppIndicatorKit final : public MemoryKit {
public:
    // iconDir: where the status images are written for the desktop to load by name. Call initGtk()
    // first, on the thread that will call run().
    explicit AppIndicatorKit(std::filesystem::path iconDir);
    // Destroy on the thread that ran the loop.
    ~AppIndicatorKit() override;

    void run(std::function<void()> onReady, std::function<void()> onExit) override;

protected:
    void itemAdded(ItemId id, const MenuItem& item) override;
    void itemChanged(ItemId id, const MenuItem& item) override;
    void iconChanged(ImageBytes png, bool templateImage) override;
    void tooltipChanged(const std::string& text) override;
    void quitting() override;

private:
    struct Gtk;
    // Queues the work for the GTK thread.
    void post(std::function<void(Gtk&)> work);

    const std::filesystem::path iconDir_;
    std::unique_ptr<Gtk> gtk_; // touched only on the GTK thread
    std::optional<BoundedTask> ready_;
};

} // namespace tarvikvx::tray
