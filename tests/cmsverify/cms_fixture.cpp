/*
 * Builds and inspects CMS SignedData for the verifier tests. buildCms assembles the DER in process
 * with OpenSSL's CMS API, and opensslSign gets the same kind of output from the openssl
 * command-line tool. breakMessageDigest damages one signer's messageDigest value, and poolsOf
 * wraps certificate lists into the pool callbacks of Options. inspect runs ParseCmsSigners and
 * turns an error into a recorded test failure with an empty result. A failure while building
 * throws std::runtime_error with OpenSSL's error text, so a broken fixture stops the test instead
 * of handing it bad input.
 */
#include "cms_fixture.hpp"
#include "support/temp_dir.hpp"

#include <array>
#include <cstdio>
#include <fstream>
#include <stdexcept>

#include <gtest/gtest.h>
#include <openssl/cms.h>
#include <openssl/err.h>

namespace tarvikvx::cmsverify::testing {

namespace crypto = platform::crypto;

namespace {

void check(bool ok, const char* what)
{
    // Turns a false result into an exception carrying OpenSSL's queued error text, tagged with the
    // step name.
    if (!ok)
        throw std::runtime_error(crypto::opensslError(what).text());
}

void writeFile(const std::filesystem::path& path, std::string_view data)
{
    std::ofstream out(path, std::ios::binary);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    // The stream state is checked after the write, so a failed open or a short write both throw.
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

// Single quotes keep temporary paths with spaces as one shell word.
std::string quote(const std::string& s) { return "'" + s + "'"; }

} // namespace

std::span<const unsigned char> bytes(std::string_view s)
{
    // Views the same memory without copying; valid only while the string's storage lives.
    return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

std::string buildCms(std::string_view content, const std::vector<SignerSetup>& signers,
                     const std::vector<X509*>& extraCerts, bool detached)
{
    // CMS_PARTIAL lets signers be added before CMS_final, CMS_BINARY keeps the content bytes
    // unchanged, and CMS_DETACHED leaves the content out of the output.
    const unsigned int base = CMS_BINARY | CMS_PARTIAL | (detached ? CMS_DETACHED : 0);
    crypto::CmsPtr cms(CMS_sign(nullptr, nullptr, nullptr, nullptr, base));
    check(cms != nullptr, "CMS_sign");
    for (const SignerSetup& s : signers) {
        // CMS_NOSMIMECAP leaves out the SMIMECapabilities attribute; noAttributes produces a
        // signer with no signed attributes at all.
        const unsigned int flags = base | CMS_NOSMIMECAP | (s.noAttributes ? CMS_NOATTR : 0);
        CMS_SignerInfo* si = CMS_add1_signer(cms.get(), s.signer->cert.get(), s.signer->key.get(), s.md, flags);
        check(si != nullptr, "CMS_add1_signer");
        if (s.signingTime) {
            std::unique_ptr<ASN1_TIME, decltype(&ASN1_TIME_free)> t(
                ASN1_TIME_set(nullptr, std::chrono::system_clock::to_time_t(*s.signingTime)), ASN1_TIME_free);
            check(t != nullptr, "ASN1_TIME_set");
            check(CMS_signed_add1_attr_by_NID(si, NID_pkcs9_signingTime, ASN1_STRING_type(t.get()), t.get(), -1) == 1,
                  "signingTime");
        }
    }
    for (X509* c : extraCerts)
        check(CMS_add1_cert(cms.get(), c) == 1, "CMS_add1_cert");
    crypto::BioPtr in(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
    // CMS_final reads the content, digests it and computes each signer's signature.
    check(CMS_final(cms.get(), in.get(), nullptr, base) == 1, "CMS_final");
    unsigned char* der = nullptr;
    // i2d allocates the buffer, which is freed once it has been copied into the string.
    const int len = i2d_CMS_ContentInfo(cms.get(), &der);
    check(len > 0, "i2d_CMS_ContentInfo");
    std::string out(reinterpret_cast<const char*>(der), static_cast<std::size_t>(len));
    OPENSSL_free(der);
    return out;
}

std::string opensslSign(std::string_view content, const Issued& signer, const std::vector<std::string>& extraArgs,
                        const std::vector<X509*>& chain)
{
    testsupport::TempDir dir;
    const auto p = dir.path();
    writeFile(p / "content", content);
    writeFile(p / "cert.pem", signer.certPem());
    writeFile(p / "key.pem", signer.keyPem());
    std::string chainPem;
    for (X509* c : chain)
        chainPem += testsupport::toPem(c);
    // Extra arguments are appended unquoted, so callers can pass whole flags.
    std::string cmd = "openssl cms -sign -binary -in " + quote((p / "content").string()) + " -signer " +
        quote((p / "cert.pem").string()) + " -inkey " + quote((p / "key.pem").string());
    if (!chainPem.empty()) {
        writeFile(p / "chain.pem", chainPem);
        cmd += " -certfile " + quote((p / "chain.pem").string());
    }
    for (const std::string& a : extraArgs)
        cmd += " " + a;
    // stderr goes to a file so that a failure can report openssl's own message.
    cmd += " -outform DER -out " + quote((p / "out.der").string()) + " 2>" + quote((p / "err.txt").string());
    if (std::system(cmd.c_str()) != 0)
        throw std::runtime_error("openssl cms -sign failed: " + testsupport::readText(p / "err.txt"));
    return testsupport::readText(p / "out.der");
}

// The needle is the DER OCTET STRING tag and 32-byte length followed by the content's SHA-256, so
// only SHA-256 messageDigest values are found. occurrence counts from zero: 1 means the second
// match.
std::string breakMessageDigest(std::string der, std::string_view content, int occurrence)
{
    std::array<unsigned char, 32> md{};
    check(EVP_Digest(content.data(), content.size(), md.data(), nullptr, EVP_sha256(), nullptr) == 1, "sha256");
    std::string needle("\x04\x20", 2);
    needle.append(reinterpret_cast<const char*>(md.data()), md.size());
    std::size_t at = std::string::npos;
    for (int i = 0, from = 0; i <= occurrence; ++i) {
        at = der.find(needle, static_cast<std::size_t>(from));
        if (at == std::string::npos)
            throw std::runtime_error("messageDigest occurrence not found");
        // Searching again from one past this match's start finds the next occurrence.
        from = static_cast<int>(at + 1);
    }
    // Flips the low bit of the digest's first byte, just after the two header bytes, so the signed
    // attribute no longer matches the content.
    der[at + 2] = static_cast<char>(der[at + 2] ^ 0x01);
    return der;
}

Options poolsOf(const std::vector<X509*>& roots, const std::vector<X509*>& intermediates)
{
    trustroots::CertPool r;
    for (X509* c : roots)
        r.add(c);
    trustroots::CertPool i;
    for (X509* c : intermediates)
        i.add(c);
    Options o;
    // The pools are captured by value, so the returned Options keeps working after this function
    // returns.
    o.RootPoolFunc = [r] { return platform::Result<trustroots::CertPool>(r); };
    o.IntermediatePoolFunc = [i] { return platform::Result<trustroots::CertPool>(i); };
    return o;
}

std::vector<SignerInfo> inspect(const std::string& der, std::string_view content, const Options& options)
{
    auto r = ParseCmsSigners(bytes(der), bytes(content), options);
    if (!r) {
        // Records a failure but returns an empty list, so the calling test can go on to its own
        // checks.
        ADD_FAILURE() << "ParseCmsSigners: " << r.error().text();
        return {};
    }
    return *r;
}

} // namespace tarvikvx::cmsverify::testing
