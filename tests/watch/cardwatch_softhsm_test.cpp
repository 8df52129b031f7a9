// The watcher over a real token: SoftHSM always offers one blank slot for the next token, and that
// slot is no card for the watcher, just as the reader listing and the status count leave it out.

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "card/pkcs11_library.hpp"
#include "support/softhsm.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"
#include "watch/cardwatch.hpp"

namespace tarvikvx {
namespace {

TEST(CardWatcherOverSoftHsm, TheBlankSlotIsNeitherListedNorCountedNorAnnounced)
{
    if (testsupport::softHsmSystemModule().empty())
        GTEST_SKIP() << "SoftHSM2 is not installed";
    testsupport::TempDir dir;
    testsupport::SoftHsm hsm(dir.path());
    const auto ca = testsupport::TestCA::create("Watch Root");
    const testsupport::SoftToken first = hsm.addToken("KART 1", "1234", ca, "BIR KULLANICI");

    auto aggregator = std::make_shared<ReaderAggregator>();
    auto lib = NewPkcs11Library(hsm.modulePath().string());
    ASSERT_TRUE(lib) << lib.error().text();
    aggregator->addBinding(Vendor{.Name = "SoftHSM", .ID = "custom-0"}, *lib);
    // The module shows two slots: the token's and a blank one.
    auto all = (*lib)->ctx().GetSlotList(true);
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 2u);

    std::vector<HelperEvent> events;
    CardWatcherOps ops = cardWatcherOps(aggregator, std::make_shared<EventHub>());
    ops.publish = [&](const HelperEvent& e) { events.push_back(e); };
    ops.onCert = {};
    CardWatcher watcher(ops);

    // SoftHSM renumbers its slots as tokens come, so cards are told apart by their labels: a
    // certificate read is written as the label its slot was announced with.
    std::map<CK_SLOT_ID, std::string> labels{{first.slot, first.label}};
    const auto cardEvents = [&] {
        std::vector<std::string> out;
        for (const auto& e : events) {
            if (e.Type == "card_inserted")
                labels[e.SlotId] = e.Label;
            if (e.Type == "card_inserted" || e.Type == "card_removed" || e.Type == "certificate_read")
                out.push_back(e.Type + " " + (labels.contains(e.SlotId) ? labels[e.SlotId] : "?"));
        }
        events.clear();
        return out;
    };
    const auto listed = [&] {
        const auto readers = aggregator->ListAllReaders().value();
        std::vector<std::string> out;
        for (const auto& r : readers)
            out.push_back(r.Label);
        std::sort(out.begin(), out.end());
        return out;
    };

    watcher.tick(); // the baseline: the certificate of the card present at start
    EXPECT_EQ(cardEvents(), (std::vector<std::string>{"certificate_read KART 1"}));
    EXPECT_EQ(listed(), (std::vector<std::string>{"KART 1"}));
    {
        auto lock = aggregator->lock();
        EXPECT_EQ(aggregator->readerCountLocked(), 1u);
    }

    // A second token takes the blank slot, and SoftHSM offers a new blank one: only the new card is
    // announced.
    hsm.addToken("KART 2", "5678", ca, "IKI KULLANICI");
    watcher.tick();
    EXPECT_EQ(cardEvents(), (std::vector<std::string>{"card_inserted KART 2", "certificate_read KART 2"}));
    EXPECT_EQ(listed(), (std::vector<std::string>{"KART 1", "KART 2"}));
    {
        auto lock = aggregator->lock();
        EXPECT_EQ(aggregator->readerCountLocked(), 2u);
    }
    all = (*lib)->ctx().GetSlotList(true);
    ASSERT_TRUE(all);
    EXPECT_EQ(all->size(), 3u);

    watcher.tick(); // nothing changed
    EXPECT_TRUE(cardEvents().empty());
}

} // namespace
} // namespace tarvikvx
