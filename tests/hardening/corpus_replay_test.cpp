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

#define TARVIKVX_DECLARE_REPLAY(name) extern "C" int tarvikvxReplay_##name(const std::uint8_t*, std::size_t);
TARVIKVX_DECLARE_REPLAY(http_request)
TARVIKVX_DECLARE_REPLAY(multipart)
TARVIKVX_DECLARE_REPLAY(batch_body)
TARVIKVX_DECLARE_REPLAY(cades_append)
TARVIKVX_DECLARE_REPLAY(cms_signers)
TARVIKVX_DECLARE_REPLAY(base64)
TARVIKVX_DECLARE_REPLAY(dn)
TARVIKVX_DECLARE_REPLAY(p11kit_module)
TARVIKVX_DECLARE_REPLAY(local_import)

namespace {

using Harness = int (*)(const std::uint8_t*, std::size_t);

struct ReplayCase {
    const char* name;
    Harness harness;
};

void PrintTo(const ReplayCase& c, std::ostream* os) { *os << c.name; }

const std::filesystem::path kFuzzDir = std::filesystem::path(TARVIKVX_SOURCE_DIR) / "fuzz";

std::string readAll(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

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
    const std::string bytes = readAll(file);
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

INSTANTIATE_TEST_SUITE_P(Harnesses, CorpusReplay,
                         ::testing::Values(ReplayCase{"http_request", tarvikvxReplay_http_request},
                                           ReplayCase{"multipart", tarvikvxReplay_multipart},
                                           ReplayCase{"batch_body", tarvikvxReplay_batch_body},
                                           ReplayCase{"cades_append", tarvikvxReplay_cades_append},
                                           ReplayCase{"cms_signers", tarvikvxReplay_cms_signers},
                                           ReplayCase{"base64", tarvikvxReplay_base64},
                                           ReplayCase{"dn", tarvikvxReplay_dn},
                                           ReplayCase{"p11kit_module", tarvikvxReplay_p11kit_module},
                                           ReplayCase{"local_import", tarvikvxReplay_local_import}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
