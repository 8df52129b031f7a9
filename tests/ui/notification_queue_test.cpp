/*
 * Checks NotificationQueue, which hands posted notifications to a showing callback one at a time,
 * away from the posting thread. The callbacks block on shared futures so the tests can hold the
 * queue in the middle of a show. The first test shows that post returns at once, and that a failed
 * show is logged as a ui warning carrying the post's user message before the next item runs. The
 * second shows that capacity counts only waiting items, and that stop waits for the current show,
 * drops the rest and refuses later posts.
 */
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "smartlog/logger.hpp"
#include "support/log_capture.hpp"
#include "ui/notification_queue.hpp"

namespace tarvikvx::ui {
namespace {

using namespace std::chrono_literals;

TEST(NotificationQueue, PostReturnsWhileTheDesktopWaitsAndAFailureIsLogged)
{
    const testsupport::LogCapture log;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<std::string> seen;
    std::promise<void> failedShown;
    // Touched only by the callback: the first call blocks and then fails, and any later call
    // succeeds.
    int calls = 0;
    NotificationQueue queue(
        [&](std::string_view title, std::string_view message, std::string_view link) -> platform::Status {
            if (++calls == 1) {
                seen.set_value(std::string(title) + "|" + std::string(message) + "|" + std::string(link));
                released.wait();
                return platform::fail("osascript exited with status 1");
            }
            failedShown.set_value(); // the second runs only after the first's failure was logged
            return platform::ok();
        });

    // The fourth field is the user message logged if showing fails; the second post stays queued
    // behind the blocked first.
    ASSERT_TRUE(queue.post({"T", "M", "https://x/guide", "Sertifika uyarısı gösterilemedi"}));
    ASSERT_TRUE(queue.post({"T2", "M2", "", "unused"}));
    auto got = seen.get_future();
    ASSERT_EQ(got.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(got.get(), "T|M|https://x/guide");
    // Nothing is logged while the first show is still blocked.
    EXPECT_TRUE(log.entries().empty());
    release.set_value();

    ASSERT_EQ(failedShown.get_future().wait_for(5s), std::future_status::ready);
    const auto entries = log.entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].Level, "warning");
    EXPECT_EQ(entries[0].Category, "ui");
    EXPECT_EQ(entries[0].UserMessage, "Sertifika uyarısı gösterilemedi");
    EXPECT_EQ(entries[0].Technical, "osascript exited with status 1");
}

TEST(NotificationQueue, StopWaitsForTheOneShownDropsTheRestAndRefusesMore)
{
    const testsupport::LogCapture log;
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::vector<std::string> shown;
    NotificationQueue queue(
        [&](std::string_view title, std::string_view, std::string_view) -> platform::Status {
            shown.emplace_back(title);
            if (shown.size() == 1) {
                entered.set_value();
                released.wait();
            }
            return platform::ok();
        },
        2);

    ASSERT_TRUE(queue.post({"first", "", "", "x"}));
    ASSERT_EQ(entered.get_future().wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(queue.post({"second", "", "", "x"}));
    EXPECT_TRUE(queue.post({"third", "", "", "x"}));
    // With capacity 2, second and third are waiting while first is being shown, so a fourth item
    // is refused.
    EXPECT_FALSE(queue.post({"over capacity", "", "", "x"}));

    auto stopped = std::async(std::launch::async, [&] { queue.stop(); });
    // Still running after 50 ms shows that stop blocks on the show in progress.
    EXPECT_EQ(stopped.wait_for(50ms), std::future_status::timeout) << "stop must wait for the one being shown";
    release.set_value();
    ASSERT_EQ(stopped.wait_for(5s), std::future_status::ready);
    // The two queued items were dropped and never shown.
    EXPECT_EQ(shown, std::vector<std::string>{"first"});
    EXPECT_FALSE(queue.post({"late", "", "", "x"}));
    queue.stop(); // a second stop is harmless
}

} // namespace
} // namespace tarvikvx::ui
