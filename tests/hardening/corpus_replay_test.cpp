// Every seed and every past finding of the fuzz harnesses goes through its harness again, with the
// harness's own checks. A finding that was fixed stays fixed: its input lives in fuzz/corpus/NAME/.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fuzz_harnesses.hpp"
#include "support/temp_dir.hpp"

// Each harness is built into a replay library with its entry point renamed (tests/CMakeLists.txt).
#define TARVIKVX_DECLARE_REPLAY(name) extern "C" int tarvikvxReplay_##name(const std::uint8_t*, std::size_t);
TARVIKVX_FUZZ_HARNESSES(TARVIKVX_DECLARE_REPLAY)

namespace {

using Harness = int (*)(const std::uint8_t*, std::size_t);

struct ReplayCase {
    const char* name;
    Harness harness;
};

void PrintTo(const ReplayCase& c, std::ostream* os) { *os << c.name; }

const std::filesystem::path kFuzzDir = std::filesystem::path(TARVIKVX_SOURCE_DIR) / "fuzz";

std::vector<std::filesystem::path> filesIn(const std::filesystem::path& folder)
{
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec))
        if (entry.is_regular_file() && entry.path().filename() != "README.md")
            files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    return files;
}

void replay(Harness harness, const std::filesystem::path& file)
{
    SCOPED_TRACE(file.string());
    const std::string bytes = tarvikvx::testsupport::readText(file);
    EXPECT_EQ(harness(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), 0);
}

class CorpusReplay : public ::testing::TestWithParam<ReplayCase> {};

TEST_P(CorpusReplay, EverySeedAndFindingPasses)
{
    const auto files = filesIn(kFuzzDir / "corpus" / GetParam().name);
    ASSERT_FALSE(files.empty()) << "no seeds for " << GetParam().name;
    for (const auto& file : files)
        replay(GetParam().harness, file);
}

// The empty input and a single byte reach every harness's early exits.
TEST_P(CorpusReplay, TinyInputs)
{
    GetParam().harness(nullptr, 0);
    const std::uint8_t one[] = {0};
    GetParam().harness(one, 1);
}

#define TARVIKVX_REPLAY_CASE(name) ReplayCase{#name, tarvikvxReplay_##name},
// Every harness in fuzz/, so a new one is replayed (and must bring seeds) from its first commit.
INSTANTIATE_TEST_SUITE_P(Harnesses, CorpusReplay,
                         ::testing::ValuesIn(std::vector<ReplayCase>{TARVIKVX_FUZZ_HARNESSES(TARVIKVX_REPLAY_CASE)}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
