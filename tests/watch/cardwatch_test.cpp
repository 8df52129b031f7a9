/*
 * Tests the card watcher. diffSlots turns two slot snapshots into ordered reader and card events.
 * CardWatcher drives scanning, certificate reads, publishing and certificate hand-off through
 * injected ops and an injected clock. The FakeCards fixture scripts the snapshots, the
 * certificates per slot and a busy flag that makes scans and reads report a held lock, and it
 * counts scans and reads per slot. Each tick scans, diffs against the last good snapshot, then
 * reads certificates for slots still pending, with a limited number of attempts and a periodic
 * recheck. The last tests run the watcher on a thread, checking that slow ticks do not pile up and
 * that stopping closes the event hub even while a driver call hangs.
 */
#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "platform/time_format.hpp"
#include "support/test_ca.hpp"
#include "watch/cardwatch.hpp"

namespace tarvikvx {
namespace {

using namespace std::chrono_literals;
namespace chr = std::chrono;
using testsupport::CertOptions;
using testsupport::KeyType;
using testsupport::TestCA;

// A slot with a reader but no token: the label is empty and hasToken is false.
SlotState reader(std::string description) { return {std::move(description), "", false}; }
// A slot whose reader holds a token with the given label.
SlotState card(std::string description, std::string label) { return {std::move(description), std::move(label), true}; }

// Stands in for the aggregator: scripted snapshots, certificates per slot, a busy lock.
class FakeCards : public ::testing::Test {
protected:
    // One CA is created for the whole suite and shared by every test. TearDownTestSuite releases
    // it so it does not outlive the suite.
    static void SetUpTestSuite() { ca_ = std::make_unique<TestCA>(TestCA::create("Watch Root", KeyType::ecP256)); }
    static void TearDownTestSuite() { ca_.reset(); }

    // Issues a leaf whose notAfter is exactly `end`, valid for 700 days before it. Tests pick days
    // left by choosing `end` relative to `now`. The extra hour keeps the floor at the intended
    // count: now + 40 days + 1h gives 40 days left.
    testsupport::Issued certEnding(chr::system_clock::time_point end)
    {
        CertOptions o;
        o.commonName = "Kart Sahibi";
        o.keyType = KeyType::ecP256;
        o.notBefore = end - chr::hours(24 * 700);
        o.notAfter = end;
        return ca_->issue(o);
    }

    // Positional aggregate initialisation, so the lambdas must stay in the struct's member order:
    // scan, readCertificate, publish, the certificate hand-off, then the clock.
    CardWatcherOps ops()
    {
        return {
            [this](const SlotMap&) -> std::optional<SlotMap> {
                // Every scan is counted, including busy ones.
                ++scans;
                // nullopt tells the watcher the scan could not run, so it should keep its previous
                // snapshot.
                if (busy)
                    return std::nullopt;
                return slots;
            },
            [this](std::string_view vendor, CK_SLOT_ID slot) {
                const SlotKey key{std::string(vendor), slot};
                // A busy read returns "not attempted" (second field false) before the read counter
                // is bumped, so busy reads never show in `reads`.
                if (busy)
                    return SlotCertificateRead{nullptr, false, std::nullopt};
                ++reads[key];
                const auto it = certs.find(key);
                // No scripted certificate gives an attempted read that failed with a device error.
                // This is what uses up a retry.
                if (it == certs.end())
                    return SlotCertificateRead{nullptr, true, platform::Error("CKR_DEVICE_ERROR")};
                // X509_dup hands the watcher its own copy owned by X509Ptr. The raw pointers in
                // `certs` stay owned by the test's Issued objects.
                return SlotCertificateRead{platform::crypto::X509Ptr(X509_dup(it->second)), true, std::nullopt};
            },
            [this](const HelperEvent& e) { events.push_back(e); },
            [this](const X509* c) { handed.push_back(X509_get_notAfter(c) ? 1 : 0); },
            [this] { return now; },
        };
    }

    // Event types with vendor and slot, e.g. "card_inserted akis/1".
    std::vector<std::string> takeEvents()
    {
        // Formats each event compactly, then clears the list so the next assertion sees only newer
        // events.
        std::vector<std::string> out;
        for (const auto& e : events)
            out.push_back(e.Type + " " + e.VendorId + "/" + std::to_string(e.SlotId));
        events.clear();
        return out;
    }

    int readsOfAkis1() { return reads[SlotKey{"akis", 1}]; }

    SlotMap slots;
    bool busy = false;
    std::map<SlotKey, X509*> certs;
    std::map<SlotKey, int> reads;
    std::vector<HelperEvent> events;
    std::vector<int> handed;
    int scans = 0;
    // A fixed start time keeps day counts deterministic. Tests advance it by hand to reach recheck
    // times.
    chr::system_clock::time_point now = chr::sys_days(chr::year(2026) / 12 / 16) + 9h;
    // Declared static inline so the suite hooks can set it without an out-of-class definition.
    static inline std::unique_ptr<TestCA> ca_;
};

using Events = std::vector<std::string>;

// Events come out in SlotMap key order, vendor then slot, compared bytewise, so "Zeta" precedes
// "akis". Within one slot, reader_connected comes before card_inserted, and card_removed before
// reader_disconnected. Removal events carry the label and reader from the old snapshot. A relabel
// while the token stays present yields nothing.
TEST(DiffSlots, FourSlotEventsInKeyOrderWithTheRightLabels)
{
    const SlotMap before{
        {{"akis", 2}, card("ACS ACR38", "OLD")}, // pulled out with its card
        {{"akis", 10}, reader("Gemalto")},       // a card goes in
        {{"gclib", 0}, card("Omnikey", "G")},    // the card comes out
        {{"athena", 1}, card("Athena", "SAME")}, // relabelled only: nothing
    };
    const SlotMap after{
        {{"akis", 10}, card("Gemalto", "NEW")},
        {{"gclib", 0}, reader("Omnikey")},
        {{"athena", 1}, card("Athena 2", "RENAMED")},
        {{"Zeta", 5}, card("Zeta reader", "Z")}, // plugged in with a card; upper case sorts first
        {{"akis", 3}, reader("Empty reader")},   // plugged in empty
    };
    const std::vector<HelperEvent> expected{
        {.Type = "reader_connected", .VendorId = "Zeta", .SlotId = 5, .Label = "Z", .Reader = "Zeta reader"},
        {.Type = "card_inserted", .VendorId = "Zeta", .SlotId = 5, .Label = "Z", .Reader = "Zeta reader"},
        {.Type = "card_removed", .VendorId = "akis", .SlotId = 2, .Label = "OLD", .Reader = "ACS ACR38"},
        {.Type = "reader_disconnected", .VendorId = "akis", .SlotId = 2, .Label = "OLD", .Reader = "ACS ACR38"},
        {.Type = "reader_connected", .VendorId = "akis", .SlotId = 3, .Reader = "Empty reader"},
        {.Type = "card_inserted", .VendorId = "akis", .SlotId = 10, .Label = "NEW", .Reader = "Gemalto"},
        {.Type = "card_removed", .VendorId = "gclib", .SlotId = 0, .Label = "G", .Reader = "Omnikey"},
    };
    EXPECT_EQ(diffSlots(before, after), expected);
    // Identical snapshots produce no events.
    EXPECT_TRUE(diffSlots(after, after).empty());
}

// The first tick only takes a baseline, so slots already present give no connect or insert events.
// Each slot with a token still has its certificate read, published and handed off, while the empty
// reader at akis/2 is not read. The second tick adds nothing because no recheck is due.
TEST_F(FakeCards, BaselineGivesNoSlotEventsButReadsEveryCard)
{
    const auto c1 = certEnding(now + chr::days(40) + 1h);
    slots = {{{"akis", 1}, card("R1", "A")}, {{"akis", 2}, reader("R2")}, {{"gclib", 0}, card("R3", "G")}};
    certs = {{{"akis", 1}, c1.cert.get()}, {{"gclib", 0}, c1.cert.get()}};
    CardWatcher w(ops());
    w.tick();
    EXPECT_EQ(takeEvents(), (Events{"certificate_read akis/1", "certificate_read gclib/0"}));
    EXPECT_EQ(handed.size(), 2u);
    w.tick();
    EXPECT_EQ(takeEvents(), Events{});
}

// The insertion event and the certificate event arrive on the same tick, in that order. A
// certificate that ended an hour ago gives DaysLeft -1, because the count is floored.
TEST_F(FakeCards, InsertionGivesOneCardEventThenTheCertificateOnTheSameTick)
{
    const auto c = certEnding(now - 1h); // expired an hour ago
    slots = {{{"akis", 1}, reader("R1")}};
    CardWatcher w(ops());
    w.tick();
    slots[{"akis", 1}] = card("R1", "AKIS");
    certs[{"akis", 1}] = c.cert.get();
    w.tick();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0],
              (HelperEvent{.Type = "card_inserted", .VendorId = "akis", .SlotId = 1, .Label = "AKIS", .Reader = "R1"}));
    // ValidTo is the certificate's notAfter formatted by certificateValidity. The JSON below lists
    // type, vendorId, slotId, validTo and daysLeft in that order, with no label or reader keys.
    const std::string validTo = platform::timefmt::certificateValidity(certNotAfter(c.cert.get()).value());
    EXPECT_EQ(
        events[1],
        (HelperEvent{.Type = "certificate_read", .VendorId = "akis", .SlotId = 1, .ValidTo = validTo, .DaysLeft = -1}));
    EXPECT_EQ(eventJSON(events[1]),
              R"({"type":"certificate_read","vendorId":"akis","slotId":1,"validTo":")" + validTo +
                  R"(","daysLeft":-1})");
}

// The watcher starts from an empty map, so a reader that appears already holding a card yields
// connect, insert and read together. Pulling it yields removal then disconnect, both with the last
// label and reader.
TEST_F(FakeCards, PlugAndPullAReaderWithACard)
{
    const auto c = certEnding(now + chr::days(3) + 1h);
    CardWatcher w(ops());
    w.tick();
    slots = {{{"akis", 4}, card("ACS", "KART")}};
    certs[{"akis", 4}] = c.cert.get();
    w.tick();
    EXPECT_EQ(takeEvents(), (Events{"reader_connected akis/4", "card_inserted akis/4", "certificate_read akis/4"}));

    slots.clear();
    w.tick();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0],
              (HelperEvent{.Type = "card_removed", .VendorId = "akis", .SlotId = 4, .Label = "KART", .Reader = "ACS"}));
    EXPECT_EQ(events[1],
              (HelperEvent{
                  .Type = "reader_disconnected", .VendorId = "akis", .SlotId = 4, .Label = "KART", .Reader = "ACS"}));
}

// While busy, scan returns nullopt, so no diff happens and nothing is queued. The remembered
// snapshot still has an empty reader, so the first free tick sees the insertion and reads the
// certificate.
TEST_F(FakeCards, ABusyTickChangesNothingAndTheNextFreeTickCatchesUp)
{
    const auto c = certEnding(now + chr::days(100));
    slots = {{{"akis", 1}, reader("R1")}};
    CardWatcher w(ops());
    w.tick();
    busy = true; // a signature holds the lock while the card goes in
    slots[{"akis", 1}] = card("R1", "A");
    certs[{"akis", 1}] = c.cert.get();
    w.tick();
    w.tick();
    EXPECT_TRUE(events.empty());
    // pending() stays empty because no read is queued until a scan succeeds.
    EXPECT_TRUE(w.pending().empty());
    busy = false;
    w.tick();
    EXPECT_EQ(takeEvents(), (Events{"card_inserted akis/1", "certificate_read akis/1"}));
}

// pending maps each slot to its remaining read attempts, starting at 6. A busy read (attempted =
// false) uses none. A failed read uses one, so 6 drops to 5.
TEST_F(FakeCards, ABusyCertificateReadKeepsTheRemainingCounts)
{
    slots = {{{"a", 1}, card("R", "L")}, {{"b", 1}, card("R", "L")}};
    // Scan free, reads busy: both stay pending with full counts.
    auto o = ops();
    bool readsBusy = true;
    // The fixture's reader is copied so the wrapper can delegate to it once reads are free.
    const auto read = o.readCertificate;
    // readsBusy is captured by reference, so flipping it between ticks changes how the next tick
    // behaves.
    o.readCertificate = [&](std::string_view v, CK_SLOT_ID s) {
        return readsBusy ? SlotCertificateRead{nullptr, false, std::nullopt} : read(v, s);
    };
    CardWatcher w2(o);
    w2.tick();
    EXPECT_EQ(w2.pending(), (std::map<SlotKey, int>{{{"a", 1}, 6}, {{"b", 1}, 6}}));
    readsBusy = false;
    w2.tick(); // no certificates: one attempt used each
    EXPECT_EQ(w2.pending(), (std::map<SlotKey, int>{{{"a", 1}, 5}, {{"b", 1}, 5}}));
}

// A failing read is tried on six consecutive ticks, then the slot leaves pending without
// publishing anything.
TEST_F(FakeCards, AnUnreadableCertificateIsTriedSixTimesThenUntilReinsertionOrRecheck)
{
    slots = {{{"akis", 1}, card("R", "L")}};
    CardWatcher w(ops());
    for (int i = 0; i < 10; ++i)
        w.tick();
    EXPECT_EQ(readsOfAkis1(), 6);
    EXPECT_TRUE(w.pending().empty());
    EXPECT_TRUE(events.empty());

    // The recheck falls 12 hours after the baseline tick, so 11 hours in, no read happens.
    now += 11h; // not yet due
    w.tick();
    EXPECT_EQ(readsOfAkis1(), 6);

    // Removing and reinserting the token restarts the attempts: the 7th read comes at reinsertion,
    // then five more reach 12.
    slots[{"akis", 1}].hasToken = false; // pulled and put back
    w.tick();
    slots[{"akis", 1}].hasToken = true;
    w.tick();
    EXPECT_EQ(readsOfAkis1(), 7);
    for (int i = 0; i < 10; ++i)
        w.tick();
    EXPECT_EQ(readsOfAkis1(), 12);

    // The recheck now reads once more (13), and this time the read succeeds. Events were never
    // cleared, so the earlier removal and insertion still come first.
    now += 1h + 1s; // 12 hours since the first (baseline) recheck
    const auto c = certEnding(now + chr::days(20));
    certs[{"akis", 1}] = c.cert.get();
    w.tick();
    EXPECT_EQ(readsOfAkis1(), 13);
    EXPECT_EQ(takeEvents(), (Events{"card_removed akis/1", "card_inserted akis/1", "certificate_read akis/1"}));
}

// The 12-hour recheck reads a card that stayed in and publishes certificate_read again. 30 days +
// 1h minus 12h floors to 29 days. The next tick does not repeat this, so exactly two certificates
// were handed off.
TEST_F(FakeCards, TheRecheckReadsCardsThatStayedInAgain)
{
    const auto c = certEnding(now + chr::days(30) + 1h);
    slots = {{{"akis", 1}, card("R", "L")}};
    certs[{"akis", 1}] = c.cert.get();
    CardWatcher w(ops());
    w.tick();
    EXPECT_EQ(events.size(), 1u);
    now += 12h;
    w.tick();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].DaysLeft, 29);
    w.tick();
    EXPECT_EQ(events.size(), 2u);
    EXPECT_EQ(handed.size(), 2u);
}

// run(stop, period) ticks once per period. The second scan sleeps 120 ms, six periods of 20 ms.
// The bounds require tick i to come at least 120 ms + 20 ms × (i − 1) after tick 1 started; for i
// = 2 that is 140 ms, one period after the slow tick ended.
TEST(CardWatcherRun, TicksDoNotPileUpAndStopEndsTheLoop)
{
    std::vector<chr::steady_clock::time_point> ticks;
    std::mutex mu;
    CardWatcherOps ops;
    // The mutex guards `ticks`, since scan runs on the watcher thread while the test thread polls
    // the size.
    ops.scan = [&](const SlotMap&) -> std::optional<SlotMap> {
        std::lock_guard lock(mu);
        ticks.push_back(chr::steady_clock::now());
        if (ticks.size() == 2)
            std::this_thread::sleep_for(120ms); // the second tick is six periods long
        return SlotMap{};
    };
    ops.publish = [](const HelperEvent&) {};
    const auto start = chr::steady_clock::now();
    // jthread passes its stop_token into run. The watcher is built and used entirely on that
    // thread.
    std::jthread t([&](std::stop_token stop) { CardWatcher(ops).run(stop, 20ms); });
    for (;;) {
        std::this_thread::sleep_for(5ms);
        std::lock_guard lock(mu);
        if (ticks.size() >= 5)
            break;
    }
    // request_stop followed by join returning shows that run leaves its loop once stop is
    // requested.
    t.request_stop();
    t.join();
    std::lock_guard lock(mu);
    EXPECT_GE(ticks[0] - start, 20ms); // the first tick comes a period after the start
    // After the slow tick the schedule starts afresh a period after it ended, instead of firing the
    // six missed ticks at once. (Lower bounds only: a loaded machine can make ticks late, never early.)
    for (std::size_t i = 2; i < ticks.size(); ++i)
        EXPECT_GE(ticks[i] - ticks[1], 120ms + 20ms * static_cast<int>(i - 1)) << i;
}

// The scan counter is atomic because the watcher thread bumps it while the test reads it. stop()
// must close the hub, and with it the subscribed queue.
TEST(RunningCardWatcher, StopClosesTheHubAndEndsTheThread)
{
    auto hub = std::make_shared<EventHub>();
    const auto queue = hub->subscribe();
    std::atomic<int> scans{0};
    CardWatcherOps ops;
    ops.scan = [&](const SlotMap&) -> std::optional<SlotMap> {
        ++scans;
        return SlotMap{};
    };
    ops.publish = [&](const HelperEvent& e) { hub->publish(e); };
    auto running = std::make_unique<RunningCardWatcher>(ops, hub, 5ms);
    while (scans < 3)
        std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(running->stop().has_value());
    const int after = scans;
    EXPECT_TRUE(hub->isClosed());
    EXPECT_TRUE(queue->closed());
    // Thirty milliseconds is six periods, so an unchanged count shows the thread stopped ticking.
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(scans, after);
    running.reset(); // a second stop from the destructor is harmless
}

TEST(RunningCardWatcher, StopDoesNotWaitForATickStuckInADriverPastItsDeadline)
{
    auto hub = std::make_shared<EventHub>();
    const auto queue = hub->subscribe();
    // The scan stands for a driver call that does not return until the test lets it.
    auto entered = std::make_shared<std::promise<void>>();
    auto release = std::make_shared<std::promise<void>>();
    std::shared_future<void> released = release->get_future().share();
    std::atomic<bool> first{true};
    CardWatcherOps ops;
    ops.scan = [&, entered, released](const SlotMap&) -> std::optional<SlotMap> {
        // exchange makes only the first scan block. Later scans return at once after the release.
        if (first.exchange(false)) {
            entered->set_value();
            released.wait();
        }
        return SlotMap{};
    };
    ops.publish = [](const HelperEvent&) {};
    auto running = std::make_unique<RunningCardWatcher>(ops, hub, 5ms);
    // This waits until the thread is inside the blocking call, so the stop below really has a hung
    // driver call to face.
    entered->get_future().wait();

    const auto deadline = chr::steady_clock::now() + 100ms;
    // With a deadline, stop returns an error once it passes rather than joining. The hub is closed
    // regardless.
    const auto st = running->stop(deadline);
    EXPECT_GE(chr::steady_clock::now(), deadline);
    EXPECT_LT(chr::steady_clock::now() - deadline, 2s) << "stop must return at its deadline";
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text(), "stop card watcher: a driver call is still running: context deadline exceeded");
    EXPECT_TRUE(queue->closed()) << "the streams end at once, whatever the driver does";

    // After the call is released the thread can finish, and a plain stop now succeeds.
    release->set_value();
    EXPECT_TRUE(running->stop().has_value()) << "once the call returned, the thread ends";
    running.reset();
}

} // namespace
} // namespace tarvikvx
