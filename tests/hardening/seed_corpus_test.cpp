// The signature-file seeds are only worth their keep while they reach the deep paths: they must still
// be accepted (every signer valid against the corpus CA, co-signing succeeds). When a change makes
// this fail, the seeds need renewing, or the fuzzers silently stop at the first check.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <span>
#include <string>

#include <gtest/gtest.h>
#include <openssl/pem.h>

#define TARVIKVX_FUZZ_DATA TARVIKVX_SOURCE_DIR "/fuzz/data"
#include "../../fuzz/fuzz_support.hpp"
#include "cades/sign.hpp"
#include "cmsverify/cmsverify.hpp"
#include "support/temp_dir.hpp"

namespace tarvikvx {
namespace {

const std::filesystem::path kCorpus = std::filesystem::path(TARVIKVX_SOURCE_DIR) / "fuzz" / "corpus";

cmsverify::Options corpusOptions()
{
    const std::string pem = fuzz::readDataFile("ca.pem");
    platform::crypto::BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    platform::crypto::X509Ptr ca(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    EXPECT_TRUE(ca);
    trustroots::CertPool roots;
    roots.add(ca.get());
    cmsverify::Options options;
    options.RootPoolFunc = [roots]() -> platform::Result<trustroots::CertPool> { return roots; };
    options.IntermediatePoolFunc = []() -> platform::Result<trustroots::CertPool> { return trustroots::CertPool(); };
    options.Now = [] { return std::chrono::sys_days(std::chrono::year{2027} / 1 / 1); };
    return options;
}

struct SeedCase {
    const char* file;
    int signers;
};

void PrintTo(const SeedCase& c, std::ostream* os) { *os << c.file; }

class SignatureSeed : public ::testing::TestWithParam<SeedCase> {};

TEST_P(SignatureSeed, InspectsAsValidAndCoSigns)
{
    const std::string file = testsupport::readText(kCorpus / "cms_signers" / GetParam().file);
    ASSERT_FALSE(file.empty());
    const auto bytes = fuzz::bytesOf(file);

    const auto signers = cmsverify::ParseCmsSigners(bytes, fuzz::bytesOf(fuzz::kSeedContent), corpusOptions());
    ASSERT_TRUE(signers) << signers.error().text();
    ASSERT_EQ(static_cast<int>(signers->size()), GetParam().signers);
    for (const auto& s : *signers)
        EXPECT_TRUE(s.Valid) << s.Subject << ": " << s.InvalidReason;

    auto identity = fuzz::makeSigningIdentity();
    auto signer = fuzz::makeSigner(identity);
    const auto appended =
        cades::AppendSignerCMS(bytes, fuzz::bytesOf(fuzz::kSeedContent), identity.certificate, signer);
    ASSERT_TRUE(appended) << appended.error().text();
}

// The seeds whose signers were all issued by the corpus CA.
INSTANTIATE_TEST_SUITE_P(Seeds, SignatureSeed,
                         ::testing::Values(SeedCase{"ec_detached.p7s", 1}, SeedCase{"rsa_with_chain.p7s", 1},
                                           SeedCase{"two_signers.p7s", 2}),
                         [](const auto& info) {
                             std::string name = info.param.file;
                             return name.substr(0, name.find('.'));
                         });

} // namespace
} // namespace tarvikvx
