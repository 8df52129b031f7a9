#pragma once

// The memory kit for tests: it logs every operation the menu makes, tells when the ready action has
// finished, and clicks items once a task is waiting for them, so tests never need to sleep.
//
//   auto kit = std::make_shared<RecordingKit>();
//   std::jthread loop([&] { TrayDriver(kit, callbacks).Run(); });
//   ASSERT_TRUE(kit->waitUntilReady());
//   EXPECT_TRUE(kit->clickWhenWaiting(9)); // row 10, "Çıkış"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "tray/memory_kit.hpp"

namespace tarvikvx::tray {

class RecordingKit final : public MemoryKit {
public:
    void run(std::function<void()> onReady, std::function<void()> onExit) override;

    std::vector<std::string> log() const;
    void clearLog();

    // True once the ready action has returned.
    bool waitUntilReady(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Waits until a task waits for the item, then clicks it; false when none did within the timeout
    // or the click was lost.
    bool clickWhenWaiting(ItemId item, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Polls the condition until it holds; false when the timeout passed first.
    static bool eventually(const std::function<bool()>& condition,
                           std::chrono::milliseconds timeout = std::chrono::seconds(10));

protected:
    void operation(const std::string& op) override;

private:
    mutable std::mutex logMu_;
    std::condition_variable readyCv_;
    bool ready_ = false;
    std::vector<std::string> log_;
};

} // namespace tarvikvx::tray
