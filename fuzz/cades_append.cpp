// Co-signing reads the signature file the caller sends along ("existingSgnBase64", uploads). The
// harness hands the input to AppendSignerCMS as that file, over the document the seed files were
// made for, with a software key. It must refuse, or produce a file with at least the new signer that
// OpenSSL reads back whenever it could read the file it was given. (The other signers are carried over
// byte for byte, so a file OpenSSL already rejected may stay unreadable to it.)

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include <openssl/cms.h>

#include "cades/sign.hpp"
#include "fuzz_support.hpp"
#include "platform/crypto/ossl.hpp"

namespace fuzz = tarvikvx::fuzz;

namespace {

struct Fixture {
    fuzz::SigningIdentity identity = fuzz::makeSigningIdentity();
    tarvikvx::cades::SoftwareSigner signer = fuzz::makeSigner(identity);
};

Fixture& fixture()
{
    static Fixture f;
    return f;
}

std::chrono::system_clock::time_point fixedTime()
{
    return std::chrono::sys_days(std::chrono::year{2026} / 6 / 1) + std::chrono::hours(9);
}

bool readsWhole(std::span<const unsigned char> der)
{
    const unsigned char* p = der.data();
    tarvikvx::platform::crypto::CmsPtr cms(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size())));
    return cms && p == der.data() + der.size();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0; // an empty file means a fresh signature, not a co-signature
    Fixture& f = fixture();
    const auto out = tarvikvx::cades::AppendSignerCMS(std::span(data, size), fuzz::bytesOf(fuzz::kSeedContent),
                                                      f.identity.certificate, f.signer, fixedTime);
    if (!out)
        return 0;
    if (!readsWhole(std::span(data, size)))
        return 0;
    const unsigned char* p = out->data();
    tarvikvx::platform::crypto::CmsPtr cms(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(out->size())));
    if (!cms || p != out->data() + out->size())
        std::abort(); // what we write must read back whole
    const STACK_OF(CMS_SignerInfo)* signers = CMS_get0_SignerInfos(cms.get());
    if (!signers || sk_CMS_SignerInfo_num(signers) < 1)
        std::abort();
    return 0;
}
