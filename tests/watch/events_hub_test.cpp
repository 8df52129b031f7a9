/*
 * Tests the event pipeline: eventJSON's key order and omission rules, EventHub's subscriber cap,
 * per-queue overflow dropping and close handling, and the four ways EventQueue::next wakes. A
 * subscriber is a shared_ptr<EventQueue> from subscribe(), where an empty pointer means refused.
 * publish offers an event to the subscribed queues, and the tests read them back through next.
 */
#include <thread>

#include <gtest/gtest.h>

#include "watch/events.hpp"

namespace tarvikvx {
namespace {

using namespace std::chrono_literals;

// Only the slot varies, so equality checks show which published event came back.
HelperEvent cardEvent(unsigned long slot)
{
    return {.Type = "card_inserted", .VendorId = "akis", .SlotId = slot, .Label = "AKIS", .Reader = "ACS"};
}

// A default stop token and a deadline of now turn next into a non-blocking read; any wake other
// than event gives nullopt.
std::optional<HelperEvent> take(EventQueue& q)
{
    auto n = q.next(std::stop_token{}, std::chrono::steady_clock::now());
    return n.what == EventQueue::Wake::event ? n.event : std::nullopt;
}

TEST(HelperEventJson, KeysInRecordOrderAndOptionalOnesLeftOut)
{
    const struct {
        const char* name;
        HelperEvent in;
        std::string json;
    } cases[] = {
        {"card event has no certificate members", cardEvent(3),
         R"({"type":"card_inserted","vendorId":"akis","slotId":3,"label":"AKIS","reader":"ACS"})"},
        {"empty label and reader are left out",
         {.Type = "reader_connected", .VendorId = "gclib", .SlotId = 0},
         R"({"type":"reader_connected","vendorId":"gclib","slotId":0})"},
        {"zero days is written",
         {.Type = "certificate_read",
          .VendorId = "akis",
          .SlotId = 1,
          .ValidTo = "2027-01-02T03:04:05Z",
          .DaysLeft = 0},
         R"({"type":"certificate_read","vendorId":"akis","slotId":1,"validTo":"2027-01-02T03:04:05Z","daysLeft":0})"},
        {"negative days",
         {.Type = "certificate_read", .VendorId = "v", .SlotId = 7, .ValidTo = "x", .DaysLeft = -2},
         R"({"type":"certificate_read","vendorId":"v","slotId":7,"validTo":"x","daysLeft":-2})"},
        {"html characters are escaped",
         {.Type = "card_inserted", .VendorId = "v", .SlotId = 1, .Label = "<a&b>"},
         R"({"type":"card_inserted","vendorId":"v","slotId":1,"label":"\u003ca\u0026b\u003e"})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(eventJSON(c.in), c.json) << c.name;
}

TEST(EventHub, RefusesTheThirtyThirdSubscriberUntilOneLeaves)
{
    EventHub hub;
    std::vector<std::shared_ptr<EventQueue>> subs;
    for (std::size_t i = 0; i < EventHub::kMaxSubscribers; ++i) {
        subs.push_back(hub.subscribe());
        ASSERT_TRUE(subs.back()) << i;
    }
    EXPECT_FALSE(hub.subscribe());

    // Unsubscribing closes that queue and frees exactly one slot, so one subscribe succeeds and
    // the next is refused again.
    hub.unsubscribe(subs[5]);
    EXPECT_TRUE(subs[5]->closed());
    EXPECT_TRUE(hub.subscribe());
    EXPECT_FALSE(hub.subscribe());
}

TEST(EventHub, AFullQueueDropsNewEventsForItselfOnly)
{
    EventHub hub;
    const auto stalled = hub.subscribe();
    const auto reading = hub.subscribe();
    // reading is drained after each publish so it never fills, while stalled receives all 20
    // events but keeps only kCapacity of them.
    for (unsigned long i = 0; i < 20; ++i) {
        hub.publish(cardEvent(i));
        ASSERT_EQ(take(*reading), cardEvent(i));
    }
    ASSERT_EQ(stalled->size(), EventQueue::kCapacity);
    // The first 16 are kept in order; the rest were dropped.
    for (unsigned long i = 0; i < EventQueue::kCapacity; ++i)
        EXPECT_EQ(take(*stalled), cardEvent(i));
    // Once drained, stalled accepts events again, so overflow dropping is not permanent.
    EXPECT_FALSE(take(*stalled));
    hub.publish(cardEvent(99));
    EXPECT_EQ(take(*stalled), cardEvent(99));
}

TEST(EventHub, CloseEndsEveryQueueAndRefusesFromThenOn)
{
    EventHub hub;
    const auto a = hub.subscribe();
    const auto b = hub.subscribe();
    hub.publish(cardEvent(1));
    // close closes each queue and empties the subscriber list but leaves already queued events in
    // place.
    hub.close();
    EXPECT_TRUE(a->closed());
    EXPECT_TRUE(b->closed());
    EXPECT_EQ(hub.subscriberCount(), 0u);
    EXPECT_FALSE(hub.subscribe());

    // An event queued before the close is still handed out, then the close.
    EXPECT_EQ(take(*a), cardEvent(1));
    // With the queue empty and closed, next returns closed at once instead of waiting out its
    // one-second deadline.
    EXPECT_EQ(a->next({}, std::chrono::steady_clock::now() + 1s).what, EventQueue::Wake::closed);

    hub.publish(cardEvent(2)); // reaches nobody, does not fail
    hub.unsubscribe(a);        // already removed by close: nothing happens
    hub.close();
    // b still holds only its pre-close event; the later publish and the second close neither added
    // to it nor cleared it.
    EXPECT_EQ(b->size(), 1u);
}

TEST(EventQueue, WakesForEventsCloseAndStopRequests)
{
    EventQueue q;
    const auto soon = [] { return std::chrono::steady_clock::now() + 5s; };

    // The offer comes after 20ms, so next must block and then wake for the event well before its
    // 5s deadline.
    std::jthread producer([&] {
        std::this_thread::sleep_for(20ms);
        EXPECT_TRUE(q.offer(cardEvent(4)));
    });
    const auto got = q.next({}, soon());
    EXPECT_EQ(got.what, EventQueue::Wake::event);
    EXPECT_EQ(got.event, cardEvent(4));

    std::stop_source stop;
    std::jthread canceller([&] {
        std::this_thread::sleep_for(20ms);
        stop.request_stop();
    });
    EXPECT_EQ(q.next(stop.get_token(), soon()).what, EventQueue::Wake::stopped);

    // Nothing is queued and no stop is requested, so the 10ms deadline ends the wait.
    EXPECT_EQ(q.next({}, std::chrono::steady_clock::now() + 10ms).what, EventQueue::Wake::timeout);

    std::jthread closer([&] {
        std::this_thread::sleep_for(20ms);
        q.close();
    });
    EXPECT_EQ(q.next({}, soon()).what, EventQueue::Wake::closed);
    // A closed queue refuses offers by returning false.
    EXPECT_FALSE(q.offer(cardEvent(5)));
}

} // namespace
} // namespace tarvikvx
