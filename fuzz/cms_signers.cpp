// Signature inspection reads files uploaded by the user or sent by the web page. The harness hands
// the input to ParseCmsSigners as the signature file over the document the seed files were made
// for, with a one-certificate trust pool (fuzz/data/ca.pem, the CA of the seed signers) and a fixed
// clock, so chain building, attribute reading and signature checks are all reached.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include <openssl/pem.h>

#include "cmsverify/cmsverify.hpp"
#include "fuzz_data.hpp"
#include "platform/crypto/ossl.hpp"

namespace fuzz = tarvikvx::fuzz;
namespace cmsverify = tarvikvx::cmsverify;

namespace {

cmsverify::Options makeOptions()
{
    const std::string pem = fuzz::readDataFile("ca.pem");
    tarvikvx::platform::crypto::BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    tarvikvx::platform::crypto::X509Ptr ca(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!ca)
        fuzz::setupFailed("fuzz/data/ca.pem is not a certificate");
    tarvikvx::trustroots::CertPool roots;
    roots.add(ca.get());

    cmsverify::Options options;
    options.RootPoolFunc = [roots]() -> tarvikvx::platform::Result<tarvikvx::trustroots::CertPool> { return roots; };
    options.IntermediatePoolFunc = []() -> tarvikvx::platform::Result<tarvikvx::trustroots::CertPool> {
        return tarvikvx::trustroots::CertPool();
    };
    options.Now = [] { return std::chrono::sys_days(std::chrono::year{2027} / 1 / 1) + std::chrono::hours(9); };
    return options;
}

const cmsverify::Options& options()
{
    static const cmsverify::Options o = makeOptions();
    return o;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const auto signers =
        cmsverify::ParseCmsSigners(std::span(data, size), fuzz::bytesOf(fuzz::kSeedContent), options());
    if (!signers)
        return 0;
    for (const auto& s : *signers)
        if (s.Valid && !s.InvalidReason.empty())
            std::abort(); // a valid signer carries no reason to doubt it
    return 0;
}
