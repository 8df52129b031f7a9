// Co-signing an existing signature file whose other signers are malformed: the file we hand back must
// still be readable by our own inspection and by OpenSSL, or the request must be refused.

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#define TARVIKVX_FUZZ_DATA TARVIKVX_SOURCE_DIR "/fuzz/data"
#include "../../fuzz/fuzz_support.hpp"
#include "cades/errors.hpp"
#include "cades/sign.hpp"
#include "platform/crypto/ossl.hpp"
#include "support/temp_dir.hpp"

#include <openssl/cms.h>

namespace tarvikvx {
namespace {

std::string corpusFile(const char* harness, const char* name)
{
    return testsupport::readText(std::filesystem::path(TARVIKVX_SOURCE_DIR) / "fuzz" / "corpus" / harness / name);
}

bool opensslReads(std::span<const unsigned char> der)
{
    const unsigned char* p = der.data();
    platform::crypto::CmsPtr cms(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size())));
    return cms && p == der.data() + der.size();
}

// Found by fuzz/cades_append: an existing SignerInfo whose issuer Name holds an [APPLICATION 18]
// element where an RDN SET belongs. The shallow reader of src/cades does not look inside the Name, the
// signer's messageDigest matches, so AppendSignerCMS succeeds and returns a file that OpenSSL (and so
// ParseCmsSigners and `openssl cms -verify`) cannot read: the user gets a "signed" file nobody can
// verify. Such a file is refused with "invalid_existing_sgn".
TEST(CoSignMalformedExisting, UnreadableSignerIdentifierIsRefused)
{
    const std::string existing = corpusFile("cades_append", "existing_issuer_name_not_rdn.p7s");
    ASSERT_FALSE(existing.empty());
    ASSERT_FALSE(opensslReads(fuzz::bytesOf(existing)));

    auto identity = fuzz::makeSigningIdentity();
    auto signer = fuzz::makeSigner(identity);
    const auto out = cades::AppendSignerCMS(fuzz::bytesOf(existing), fuzz::bytesOf(fuzz::kSeedContent),
                                            identity.certificate, signer);
    if (out) {
        ADD_FAILURE() << "co-signed a file that cannot be read; result readable by OpenSSL: "
                      << opensslReads(std::span<const unsigned char>(*out));
        return;
    }
    const auto* e = platform::errors::as<cades::Error>(out.error());
    ASSERT_NE(e, nullptr) << out.error().text();
    EXPECT_EQ(e->Code, cades::ErrorCode::invalidExistingSgn);
}

} // namespace
} // namespace tarvikvx
