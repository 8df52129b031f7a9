/*
 * Checks CompareSemver against a table of pairs, each compared both ways so the results must be
 * opposite. It also checks the SHA-256 helpers: a one-shot hex digest, a stream fed in parts and
 * reset by each digest, and a digest of a file read in pieces.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "platform/fs.hpp"
#include "support/temp_dir.hpp"
#include "updatefeed/digest.hpp"
#include "updatefeed/semver.hpp"

namespace tarvikvx::updatefeed {
namespace {

TEST(CompareSemver, Table)
{
    struct Case {
        const char* a;
        const char* b;
        int want;
    };
    // Missing parts count as 0, and so does any part that is empty, not a number or too long to
    // fit ('x', '', 23 nines). Parts compare as numbers, so 1.0.10 > 1.0.9 and 1.10 > 1.9.
    const Case cases[] = {
        {"1.0.6", "1.0.6", 0}, {"1.0.10", "1.0.9", 1}, {"1.0", "1.0.1", -1},  {"1.0", "1.0.0", 0},
        {"1.10", "1.9", 1},    {"2", "1.99.99", 1},    {"1.x.1", "1.0.1", 0}, {"", "0", 0},
        {"1.0.7", "1.0.6", 1}, {"0.9", "1", -1},       {"1..2", "1.0.2", 0},  {"99999999999999999999999", "0", 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CompareSemver(c.a, c.b), c.want) << c.a << " vs " << c.b;
        EXPECT_EQ(CompareSemver(c.b, c.a), -c.want) << c.b << " vs " << c.a;
    }
}

TEST(Sha256, KnownDigests)
{
    EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    Sha256Stream s;
    s.update("a");
    s.update("bc");
    EXPECT_EQ(s.finishHex(), Sha256Hex("abc"));
    // The stream starts over after a digest.
    s.update("abc");
    EXPECT_EQ(s.finishHex(), Sha256Hex("abc"));
}

TEST(Sha256, FileReadInPiecesMatchesTheBytes)
{
    const testsupport::TempDir dir;
    std::string bytes;
    // Numbers are appended until the text passes 3 MiB plus 17 bytes (3145745), so the file is
    // read in many pieces.
    for (std::uint64_t i = 0; bytes.size() < (3u << 20) + 17; ++i)
        bytes += std::to_string(i * 7919);
    const auto path = dir.path() / "pkg.bin";
    ASSERT_TRUE(platform::fs::writeFile(path, bytes, 0644));
    const platform::Result<std::string> digest = FileSha256Hex(path);
    ASSERT_TRUE(digest) << digest.error().text();
    EXPECT_EQ(*digest, Sha256Hex(bytes));

    // A missing file is an error that isNotExist recognises, not an empty digest.
    const platform::Result<std::string> missing = FileSha256Hex(dir.path() / "absent");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(platform::fs::isNotExist(missing.error()));
}

} // namespace
} // namespace tarvikvx::updatefeed
