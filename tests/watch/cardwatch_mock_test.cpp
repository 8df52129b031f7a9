// The watcher over the real reader aggregator and the scriptable PKCS #11 module, which can plug
// readers and cards in and out between ticks.

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "card/card_fixtures.hpp"
#include "platform/time_format.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"
#include "watch/cardwatch.hpp"

namespace tarvikvx {
namespace {

using namespace std::chrono_literals;
namespace chr = std::chrono;

// Collects the events already queued, until next() reports any wake other than an event; the
// current steady time passed to it lets the loop end on an empty queue.
std::vector<HelperEvent> drain(EventQueue& q)
{
    std::vector<HelperEvent> out;
    for (;;) {
        auto n = q.next({}, chr::steady_clock::now());
        if (n.what != EventQueue::Wake::event)
            return out;
        out.push_back(std::move(*n.event));
    }
}

// Reduces events to 'type slot' strings, so that whole sequences compare in one assertion.
std::vector<std::string> types(const std::vector<HelperEvent>& events)
{
    std::vector<std::string> out;
    for (const auto& e : events)
        out.push_back(e.Type + " " + std::to_string(e.SlotId));
    return out;
}

TEST(CardWatcherOverMockDriver, HotPlugLockedTicksAndExpiry)
{
    testsupport::TempDir dir;
    cardtest::MockModule mock(dir.path() / "mod");
    const auto ca = testsupport::TestCA::create("Mock Root", testsupport::KeyType::ecP256);
    testsupport::CertOptions o;
    o.commonName = "Kart Sahibi";
    o.keyType = testsupport::KeyType::ecP256;
    // Expiry lies five days and an hour ahead, so the certificate reports 5 days left whenever in
    // that hour the ticks run.
    o.notAfter = chr::system_clock::now() + chr::days(5) + 1h;
    const auto cert = ca.issue(o);
    const auto certPath = dir.path() / "cert.der";
    cardtest::writeFile(certPath, cert.certDer());

    std::vector<std::string> warnings;
    // The tracker keeps its warning state under the temporary folder and records the title of each
    // warning it raises.
    auto tracker = std::make_shared<CertWarningTracker>(
        dir.path() / "state" / "cert-warnings.json",
        [&](const std::string& title, const std::string&, const std::string&) { warnings.push_back(title); });
    auto aggregator = std::make_shared<ReaderAggregator>(tracker);
    // The starting state: Reader A is present, with no card in slot 0.
    mock.script("slot 0 present=0 reader=\"Reader A\"\n");
    auto lib = NewPkcs11Library(mock.path());
    ASSERT_TRUE(lib) << lib.error().text();
    aggregator->addBinding(Vendor{.Name = "Mock", .ID = "mock"}, *lib);

    auto hub = std::make_shared<EventHub>();
    const auto queue = hub->subscribe();
    CardWatcher watcher(cardWatcherOps(aggregator, hub));
    watcher.tick();
    EXPECT_TRUE(drain(*queue).empty()); // the baseline

    // A card goes in while a signature holds the aggregator's lock on another thread.
    const std::string withCard = "slot 0 label=\"AKIS\" reader=\"Reader A\" cert=" + certPath.string() + "\n";
    mock.script(withCard);
    std::promise<void> locked, release;
    // This thread takes the aggregator's lock and holds it until release is set; waiting on locked
    // makes the tick below run only while the lock is held.
    std::jthread signer([&] {
        auto guard = aggregator->lock();
        locked.set_value();
        release.get_future().wait();
    });
    locked.get_future().wait();
    // A tick that finds the lock taken publishes nothing for the new card; the card is reported at
    // the next tick.
    watcher.tick();
    EXPECT_TRUE(drain(*queue).empty());
    release.set_value();
    signer.join();

    watcher.tick();
    auto events = drain(*queue);
    // Insertion comes before the certificate read; DaysLeft, ValidTo and the tracker all show the
    // five-day expiry, and one warning is raised.
    ASSERT_EQ(types(events), (std::vector<std::string>{"card_inserted 0", "certificate_read 0"}));
    EXPECT_EQ(events[0].Label, "AKIS");
    EXPECT_EQ(events[0].Reader, "Reader A");
    EXPECT_EQ(events[1].DaysLeft, 5);
    EXPECT_EQ(events[1].ValidTo, platform::timefmt::certificateValidity(certNotAfter(cert.cert.get()).value()));
    EXPECT_EQ(tracker->alertDaysLeft(), 5);
    EXPECT_EQ(warnings, std::vector<std::string>{"E-imza sertifikanızın süresi doluyor"});
    // Every session opened to read the card has been closed again.
    EXPECT_EQ(mock.openSessions(), 0);

    // A second reader plugged in with a card, then pulled out.
    mock.script(withCard + "slot 7 label=\"IKINCI\" reader=\"Reader B\" cert=" + certPath.string() + "\n");
    // A new slot brings reader, card and certificate events, in that order; once it is gone, card
    // then reader events follow, each still carrying the label, reader and vendor the slot had.
    watcher.tick();
    EXPECT_EQ(types(drain(*queue)),
              (std::vector<std::string>{"reader_connected 7", "card_inserted 7", "certificate_read 7"}));
    mock.script(withCard);
    watcher.tick();
    events = drain(*queue);
    ASSERT_EQ(types(events), (std::vector<std::string>{"card_removed 7", "reader_disconnected 7"}));
    for (const auto& e : events) {
        EXPECT_EQ(e.Label, "IKINCI");
        EXPECT_EQ(e.Reader, "Reader B");
        EXPECT_EQ(e.VendorId, "mock");
    }
    EXPECT_EQ(warnings.size(), 1u); // the same certificate on the same day: one warning
}

} // namespace
} // namespace tarvikvx
