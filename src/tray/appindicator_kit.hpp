#pragma once

// The menu as a StatusNotifierItem (libayatana-appindicator3 over GTK 3), for Linux desktops with a
// session bus and a display. The menu always lives in memory (the kit is a MemoryKit); the item is
// shown whenever a StatusNotifierWatcher owns its name on the session bus, also one that appears or
// comes back after start (a panel that starts after the helper at login, or is restarted), and taken
// down when the watcher goes away. GTK runs on the thread that called run() (the main thread); every
// change is made in memory first and then carried out there, in order.

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>

#include "tray/bounded_task.hpp"
#include "tray/memory_kit.hpp"

namespace tarvikvx::tray {

// The bus name a desktop's tray host owns while it takes status items.
inline constexpr const char* kStatusNotifierWatcher = "org.kde.StatusNotifierWatcher";

// True when the desktop's session bus can be reached without starting one.
bool sessionBusReachable();
// True when the session bus can be reached and a StatusNotifierWatcher owns its name there now.
bool statusNotifierWatcherPresent();

// Opens GTK's display on the calling thread (once per process); false without a display.
bool initGtk();

class AppIndicatorKit final : public MemoryKit {
public:
    // iconDir: where the status images are written for the desktop to load by name. Call initGtk()
    // first, on the thread that will call run().
    explicit AppIndicatorKit(std::filesystem::path iconDir);
    AppIndicatorKit(const AppIndicatorKit&) = delete;
    AppIndicatorKit& operator=(const AppIndicatorKit&) = delete;
    // Destroy on the thread that ran the loop.
    ~AppIndicatorKit() override;

    void run(std::function<void()> onReady, std::function<void()> onExit) override;

    // True while the item is shown to a tray host (read on any thread).
    bool shown() const;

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
    std::atomic<bool> shown_{false};
};

} // namespace tarvikvx::tray
