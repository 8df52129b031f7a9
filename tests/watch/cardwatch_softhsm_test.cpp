// The watcher over a real token: SoftHSM always offers one blank slot for the next token, and that
// slot is no card for the watcher, just as the reader listing and the status count leave it out.

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "card/pkcs11_library.hpp"
#include "support/log_capture.hpp"
#include "support/softhsm.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"
#include "watch/cardwatch.hpp"

namespace tarvikvx {
namespace {

// One SoftHSM token, "KART 1", behind an aggregator, and a watcher over it whose events are kept.
class CardWatcherOverSoftHsm : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (testsupport::softHsmSystemModule().empty())
            GTEST_SKIP() << "SoftHSM2 is not installed";
        hsm_.emplace(dir_.path());
        ca_.emplace(testsupport::TestCA::create("Watch Root"));
        first_ = hsm_->addToken("KART 1", "1234", *ca_, "BIR KULLANICI");
        auto lib = NewPkcs11Library(hsm_->modulePath().string());
        ASSERT_TRUE(lib) << lib.error().text();
        lib_ = *lib;
        aggregator_->addBinding(Vendor{.Name = "SoftHSM", .ID = "custom-0"}, lib_);
        CardWatcherOps ops = cardWatcherOps(aggregator_, std::make_shared<EventHub>());
        ops.publish = [this](const HelperEvent& e) { events_.push_back(e); };
        ops.onCert = {};
        watcher_.emplace(ops);
    }

    testsupport::TempDir dir_;
    std::optional<testsupport::SoftHsm> hsm_;
    std::optional<testsupport::TestCA> ca_;
    testsupport::SoftToken first_;
    std::shared_ptr<Pkcs11Library> lib_;
    std::shared_ptr<ReaderAggregator> aggregator_ = std::make_shared<ReaderAggregator>();
    std::vector<HelperEvent> events_;
    std::optional<CardWatcher> watcher_;
};

TEST_F(CardWatcherOverSoftHsm, TheBlankSlotIsNeitherListedNorCountedNorAnnounced)
{
    auto& aggregator = aggregator_;
    auto& hsm = *hsm_;
    const auto& ca = *ca_;
    const testsupport::SoftToken& first = first_;
    auto& events = events_;
    auto& watcher = *watcher_;
    // The module shows two slots: the token's and a blank one.
    auto all = lib_->ctx().GetSlotList(true);
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 2u);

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
    all = lib_->ctx().GetSlotList(true);
    ASSERT_TRUE(all);
    EXPECT_EQ(all->size(), 3u);

    watcher.tick(); // nothing changed
    EXPECT_TRUE(cardEvents().empty());
}

// Runs `during` while the process cannot open one more file, then gives the descriptors back.
template <typename F> void withoutFreeDescriptors(F during)
{
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    const int probe = open("/dev/null", O_RDONLY);
    ASSERT_GE(probe, 0);
    close(probe);
    // A low soft limit keeps the filling short whatever limit the test runs under.
    rlimit low = saved;
    low.rlim_cur = static_cast<rlim_t>(probe) + 64;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> held;
    for (int fd; (fd = open("/dev/null", O_RDONLY)) >= 0;)
        held.push_back(fd);
    during();
    for (int fd : held)
        close(fd);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
}

// SoftHSM that once failed to open its token files goes on reporting the slot as holding a token
// whose information it can no longer give: the card cannot be used, so it must not stay on show.
TEST_F(CardWatcherOverSoftHsm, ATokenTheDriverLostIsAnnouncedRemovedAndLogged)
{
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer runtime opens descriptors of its own while it checks a call (a pipe to probe
    // memory), so it misreports everything the process does while none is free.
    GTEST_SKIP() << "needs a moment without free descriptors, which the sanitizer runtime cannot bear";
#endif
    auto& aggregator = aggregator_;
    auto& watcher = *watcher_;
    const testsupport::SoftToken& token = first_;
    // The events of the token's slot, by type.
    const auto tokenEvents = [&] {
        std::vector<std::string> out;
        for (const auto& e : events_) {
            if (e.SlotId == token.slot)
                out.push_back(e.Type);
        }
        events_.clear();
        return out;
    };
    watcher.tick();
    EXPECT_EQ(tokenEvents(), (std::vector<std::string>{"certificate_read"}));

    testsupport::LogCapture log;
    withoutFreeDescriptors([&] {
        const auto readers = aggregator->ListAllReaders();
        ASSERT_TRUE(readers);
        EXPECT_TRUE(readers->empty());
    });
    // Descriptors are back, the token is not: the driver still says a token is there.
    EXPECT_TRUE(aggregator->ListAllReaders().value().empty());
    auto slot = lib_->ctx().GetSlotInfo(token.slot);
    ASSERT_TRUE(slot);
    ASSERT_NE(slot->Flags & CKF_TOKEN_PRESENT, 0u);

    const auto lostWarnings = [&] {
        const auto entries = log.entries();
        return std::count_if(entries.begin(), entries.end(), [](const smartlog::Entry& e) {
            return e.Level == "warning" &&
                e.UserMessage == "Sürücü takılı karta artık erişemiyor; kart çıkarılmış sayılıyor";
        });
    };
    watcher.tick();
    EXPECT_EQ(tokenEvents(), (std::vector<std::string>{"card_removed"}));
    EXPECT_EQ(lostWarnings(), 1);

    // Asked again at each tick, it stays gone, without a new event or warning.
    watcher.tick();
    watcher.tick();
    EXPECT_TRUE(tokenEvents().empty());
    EXPECT_EQ(lostWarnings(), 1) << testing::PrintToString(log.lines());
}

} // namespace
} // namespace tarvikvx
