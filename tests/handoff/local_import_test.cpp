/*
 * Tests the local import store and its helpers. A deposit returns a token, and one take of that
 * token hands the import back and removes it. Entries expire 300 s after deposit, at most 16 are
 * kept, and expired ones are purged when the store is next used. The hand-moved clock and the
 * counting token source make expiry times and token names predictable. Other tests cover the
 * exact-match intent check and the cutting of a file name to 255 bytes on a character boundary.
 */
#include "handoff/local_import.hpp"
#include "support/text_search.hpp"

#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tarvikvx::handoff {
namespace {

using namespace std::chrono_literals;
using TimePoint = std::chrono::steady_clock::time_point;

// A clock the test moves by hand (read from the store's callers' threads).
struct TestClock {
    // The counter sits behind a shared pointer, so every copy of the clock and every function made
    // by `fn()` reads the same time. It starts at the clock's epoch.
    std::shared_ptr<std::atomic<TimePoint::rep>> ticks = std::make_shared<std::atomic<TimePoint::rep>>(0);
    LocalImportStore::Clock fn() const
    {
        return [t = ticks] { return TimePoint(TimePoint::duration(t->load())); };
    }
    void advance(std::chrono::nanoseconds d) const
    {
        // The duration is cast to the clock's own tick type, so any part finer than one tick is
        // dropped.
        ticks->fetch_add(std::chrono::duration_cast<TimePoint::duration>(d).count());
    }
};

// Tokens "t0", "t1", ... so that tests can name entries.
LocalImportStore::TokenSource countingTokens()
{
    // The counter is shared, so copies of the source carry on the same t0, t1, ... sequence.
    auto n = std::make_shared<std::atomic<int>>(0);
    return [n]() -> platform::Result<std::string> { return "t" + std::to_string(n->fetch_add(1)); };
}

// The fourth field of LocalImport is left empty.
LocalImport file(std::string data, std::string intent = "open", std::string name = "a.kvx")
{
    return LocalImport{std::move(data), std::move(name), std::move(intent), {}};
}

TEST(LocalImportIntents, ExactlyOpenSignVerify)
{
    for (const char* yes : {"open", "sign", "verify"})
        EXPECT_TRUE(isLocalImportIntent(yes)) << yes;
    // The match is exact: case, surrounding spaces and a newline all make an intent fail.
    for (const char* no : {"", "Open", "OPEN", "open ", "view", "sig", "verify\n"})
        EXPECT_FALSE(isLocalImportIntent(no)) << no;
}

TEST(LocalImportStore, RealTokensAre64LowerHexAndDistinct)
{
    LocalImportStore store;
    std::set<std::string> seen;
    for (int i = 0; i < 8; ++i) {
        const auto token = store.put(file("x"));
        ASSERT_TRUE(token) << token.error().text();
        EXPECT_TRUE(testsupport::matchWhole(*token, "[0-9a-f]{64}")) << *token;
        EXPECT_TRUE(seen.insert(*token).second);
    }
}

TEST(LocalImportStore, ATokenIsGoodForOneFetchOnlyAndIsCaseSensitive)
{
    LocalImportStore store;
    const std::string token = *store.put(file("bytes", "sign", "b.kvx"));
    // This check only means something if the token contains a letter; a token of digits alone
    // uppercases to itself and the check is skipped.
    std::string upper = token;
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (upper != token)
        EXPECT_FALSE(store.take(upper));

    const std::optional<LocalImport> got = store.take(token);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->data, "bytes");
    EXPECT_EQ(got->intent, "sign");
    EXPECT_EQ(got->name, "b.kvx");
    EXPECT_FALSE(store.take(token));
    EXPECT_FALSE(store.take(""));
}

TEST(LocalImportStore, EntriesLiveJustUnderThreeHundredSeconds)
{
    const TestClock clock;
    LocalImportStore store(clock.fn(), countingTokens());
    ASSERT_TRUE(store.put(file("a"))); // t0
    ASSERT_TRUE(store.put(file("b"))); // t1
    // Both tokens were deposited at 0. At 300 s − 1 ns t0 is still live; one more nanosecond puts
    // t1 at exactly 300 s, which already counts as expired.
    clock.advance(300s - 1ns);
    EXPECT_TRUE(store.take("t0"));
    clock.advance(1ns);
    // At exactly 300 s the entry is gone, and looking for it consumed the token as well.
    EXPECT_FALSE(store.take("t1"));
    EXPECT_EQ(store.size(), 0u);
}

TEST(LocalImportStore, AFetchOfAnExpiredTokenConsumesItAndPurgesTheRest)
{
    const TestClock clock;
    LocalImportStore store(clock.fn(), countingTokens());
    ASSERT_TRUE(store.put(file("a"))); // t0
    // t0 expires at 300 s and t1 at 400 s. At 350 s only t0 has expired, but it is still counted
    // until some call purges it.
    clock.advance(100s);
    ASSERT_TRUE(store.put(file("b"))); // t1, expires 100 s later than t0
    clock.advance(250s);               // t0 expired, t1 live
    EXPECT_EQ(store.size(), 2u);       // no timer: nothing purged yet
    EXPECT_FALSE(store.take("t0"));
    EXPECT_EQ(store.size(), 1u);
    // Now at 400 s, t1 has expired too, and even a take of an unknown token purges it.
    clock.advance(50s); // t1 expires
    EXPECT_FALSE(store.take("nope"));
    EXPECT_EQ(store.size(), 0u);
}

TEST(LocalImportStore, TheSeventeenthLiveDepositPushesOutTheOneClosestToExpiry)
{
    const TestClock clock;
    LocalImportStore store(clock.fn(), countingTokens());
    // t0 through t15 are deposited at 0 s to 15 s, and t16 at 16 s. t0 expires first, so it is the
    // one pushed out.
    for (int i = 0; i < 16; ++i) {
        ASSERT_TRUE(store.put(file(std::to_string(i))));
        clock.advance(1s);
    }
    EXPECT_EQ(store.size(), 16u);
    ASSERT_TRUE(store.put(file("16"))); // t16
    EXPECT_EQ(store.size(), 16u);
    EXPECT_FALSE(store.take("t0"));
    for (int i = 1; i <= 16; ++i) {
        const auto got = store.take("t" + std::to_string(i));
        ASSERT_TRUE(got) << i;
        EXPECT_EQ(got->data, std::to_string(i));
    }
}

TEST(LocalImportStore, ExpiredEntriesGoBeforeALiveOneIsEvicted)
{
    const TestClock clock;
    LocalImportStore store(clock.fn(), countingTokens());
    ASSERT_TRUE(store.put(file("old"))); // t0
    clock.advance(10s);
    for (int i = 1; i < 16; ++i)
        ASSERT_TRUE(store.put(file(std::to_string(i)))); // t1..t15
    // t0 expires at 300 s and t1 to t15 at 310 s. At 301 s the expired t0 is dropped to make room,
    // so no live entry is evicted.
    clock.advance(291s);                                 // only t0 has expired
    ASSERT_TRUE(store.put(file("new")));                 // t16
    EXPECT_EQ(store.size(), 16u);
    for (int i = 1; i <= 16; ++i)
        EXPECT_TRUE(store.take("t" + std::to_string(i))) << i;
}

TEST(LocalImportStore, ATokenFailureLeavesTheStoreAsItWas)
{
    const TestClock clock;
    bool failNext = false;
    int n = 0;
    // The token source fails on demand, once `failNext` is set to true.
    LocalImportStore store(clock.fn(), [&]() -> platform::Result<std::string> {
        if (failNext)
            return platform::fail("random source failed");
        return "t" + std::to_string(n++);
    });
    for (int i = 0; i < 16; ++i)
        ASSERT_TRUE(store.put(file("x")));
    // Every entry expired at 300 s. A purge would empty the store, yet the failed put leaves all
    // 16 entries in place.
    clock.advance(400s); // everything expired, yet nothing is purged by a failed deposit
    failNext = true;
    const auto r = store.put(file("y"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "random source failed");
    EXPECT_EQ(store.size(), 16u);
}

TEST(LocalImportStore, ConcurrentDepositsAndFetchesKeepEveryEntryWhole)
{
    LocalImportStore store;
    constexpr int kThreads = 4, kRounds = 200;
    std::atomic<int> lost{0};
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                const std::string data = std::to_string(t) + ":" + std::to_string(i);
                const auto token = store.put(file(data));
                // A failed deposit is counted as lost, so the final check also catches put errors.
                if (!token) {
                    ++lost;
                    continue;
                }
                // Up to 16 are kept; with 4 writers each fetching its own at once, none is evicted.
                const auto got = store.take(*token);
                if (!got || got->data != data)
                    ++lost;
            }
        });
    }
    threads.clear();
    EXPECT_EQ(lost.load(), 0);
    EXPECT_EQ(store.size(), 0u);
}

TEST(LocalImportName, LastPathElementCutOnACharacterBoundary)
{
    // 300 two-byte characters make 600 bytes. Cutting at 255 would split a character, so 254 bytes
    // (127 characters) remain.
    const std::string twoByte300 = [] {
        std::string s;
        for (int i = 0; i < 300; ++i)
            s += "ğ";
        return s;
    }();
    const std::string ascii300(300, 'a');
    struct Case {
        std::string raw;
        std::string want;
    } cases[] = {
        {"", ""},
        {"belge.kvx", "belge.kvx"},
        {"/home/ayşe/Belgeler/belge 1.kvx", "belge 1.kvx"},
        {"C:\\Users\\Ayşe\\Belgeler\\sözleşme.kvx", "sözleşme.kvx"},
        {"a/b\\c", "c"},
        {"a\\b/c", "c"},
        {"klasör/", ""},
        {"klasör\\", ""},
        {"a;b c.kvx", "a;b c.kvx"},
        {twoByte300, twoByte300.substr(0, 254)}, // 127 characters
        {ascii300, ascii300.substr(0, 255)},
        {"dir/" + ascii300, ascii300.substr(0, 255)},
        // 254 ASCII bytes then a three-byte character: the whole character goes.
        {std::string(254, 'a') + "€", std::string(254, 'a')},
        // 253 ASCII bytes then a four-byte character.
        {std::string(253, 'a') + "😀", std::string(253, 'a')},
        // Bytes that do not end a valid character go one at a time, only as far as needed.
        {std::string(255, 'a') + "\x80", std::string(255, 'a')},
        {std::string(255, 'a') + "\xC4", std::string(255, 'a')},
        {std::string(254, 'a') + "\xE2\x82", std::string(254, 'a') + "\xE2"},
        {std::string(254, 'a') + "\xC0\xAF", std::string(254, 'a') + "\xC0"},         // overlong form
        {std::string(253, 'a') + "\xED\xA0\x80", std::string(253, 'a') + "\xED\xA0"}, // surrogate
    };
    // Whatever the input, the result never exceeds 255 bytes.
    for (const Case& c : cases) {
        const std::string got = localImportName(c.raw);
        EXPECT_EQ(got, c.want) << c.raw.substr(0, 40);
        EXPECT_LE(got.size(), 255u);
    }
}

} // namespace
} // namespace tarvikvx::handoff
