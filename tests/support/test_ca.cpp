/*
 * Builds X.509 v3 certificates in memory with OpenSSL for tests. makeCert sets the serial,
 * validity, subject, issuer and public key, adds the CA or leaf extensions and signs with the
 * issuer's key. TestCA::create calls it for a self-signed root, while issue, issueFor and
 * intermediate call it with this CA's certificate and key. Every OpenSSL failure passes through
 * check and fail and becomes a std::runtime_error.
 */
#include "support/test_ca.hpp"

#include <ctime>
#include <fstream>
#include <stdexcept>

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/cms.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include "platform/process.hpp"

namespace tarvikvx::testsupport {

namespace {

[[noreturn]] void fail(std::string_view what)
{
    throw std::runtime_error(crypto::opensslError(std::string("test CA: ") + std::string(what)).text());
}

void check(bool ok, std::string_view what)
{
    if (!ok)
        fail(what);
}

std::string bioText(BIO* bio)
{
    char* data = nullptr;
    // BIO_get_mem_data returns the length and points data at the BIO's own buffer; the bytes are
    // copied, so the string stays valid after the BIO is freed.
    const long len = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<size_t>(len));
}

void setSerial(X509* cert, long long serial)
{
    std::unique_ptr<BIGNUM, crypto::Deleter<BIGNUM, BN_free>> bn(BN_new());
    check(bn != nullptr, "BN_new");
    if (serial > 0) {
        check(BN_set_word(bn.get(), static_cast<BN_ULONG>(serial)) == 1, "BN_set_word");
    } else {
        // 64 random bits with the top bit clear: positive, and never zero.
        check(BN_rand(bn.get(), 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ODD) == 1, "BN_rand");
    }
    ASN1_INTEGER* serialField = X509_get_serialNumber(cert);
    check(BN_to_ASN1_INTEGER(bn.get(), serialField) != nullptr, "BN_to_ASN1_INTEGER");
}

void setTime(ASN1_TIME* field, std::chrono::system_clock::time_point when)
{
    const std::time_t t = std::chrono::system_clock::to_time_t(when);
    check(ASN1_TIME_set(field, t) != nullptr, "ASN1_TIME_set");
}

void addEntry(X509_NAME* name, const std::string& field, const std::string& value)
{
    // Position -1 appends after the attributes already set and set 0 gives each its own RDN, so
    // the call order in setSubject becomes the order in the subject.
    check(X509_NAME_add_entry_by_txt(name, field.c_str(), MBSTRING_UTF8,
                                     reinterpret_cast<const unsigned char*>(value.data()),
                                     static_cast<int>(value.size()), -1, 0) == 1,
          "subject attribute " + field);
}

void setSubject(X509* cert, const CertOptions& o)
{
    X509_NAME* name = X509_get_subject_name(cert);
    if (!o.country.empty())
        addEntry(name, "C", o.country);
    for (const auto& [field, value] : o.extraSubject)
        addEntry(name, field, value);
    if (!o.serialNumberAttr.empty())
        addEntry(name, "serialNumber", o.serialNumberAttr);
    if (!o.commonName.empty())
        addEntry(name, "CN", o.commonName);
}

void addExtension(X509* cert, X509V3_CTX* ctx, int nid, const std::string& value)
{
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value.c_str());
    check(ext != nullptr, std::string("extension ") + OBJ_nid2sn(nid));
    const int added = X509_add_ext(cert, ext, -1);
    // X509_add_ext stores its own copy, so the built extension is freed before the result is
    // checked and nothing leaks when adding fails.
    X509_EXTENSION_free(ext);
    check(added == 1, "X509_add_ext");
}

bool isEd25519(EVP_PKEY* key) { return EVP_PKEY_is_a(key, "ED25519") == 1; }

// Builds and signs a certificate for `subjectKey`. With no issuer the certificate is self-signed.
crypto::X509Ptr makeCert(EVP_PKEY* subjectKey, const CertOptions& o, X509* issuerCert, EVP_PKEY* issuerKey)
{
    crypto::X509Ptr cert(X509_new());
    check(cert != nullptr, "X509_new");
    check(X509_set_version(cert.get(), X509_VERSION_3) == 1, "X509_set_version");
    setSerial(cert.get(), o.serial);
    setTime(X509_getm_notBefore(cert.get()), o.notBefore);
    setTime(X509_getm_notAfter(cert.get()), o.notAfter);
    // The subject is set before the issuer name because a self-signed certificate copies its
    // issuer name from its own subject.
    setSubject(cert.get(), o);
    X509* issuer = issuerCert != nullptr ? issuerCert : cert.get();
    check(X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer)) == 1, "X509_set_issuer_name");
    // The public key must be in place before the extensions, because the subject key identifier
    // with value hash is computed from it.
    check(X509_set_pubkey(cert.get(), subjectKey) == 1, "X509_set_pubkey");

    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The context names the issuer certificate, and keyid:always reads the authority key
    // identifier from it. For a self-signed certificate that issuer is the certificate being
    // built, so its key is also given to the context.
    X509V3_set_ctx(&ctx, issuer, cert.get(), nullptr, nullptr, 0);
    if (issuerCert == nullptr)
        check(X509V3_set_issuer_pkey(&ctx, issuerKey) == 1, "X509V3_set_issuer_pkey");

    addExtension(cert.get(), &ctx, NID_basic_constraints, o.isCA ? "critical,CA:TRUE" : "critical,CA:FALSE");
    // Both extensions are critical. A CA also gets keyCertSign and cRLSign, and a leaf gets
    // nonRepudiation only when the options ask for it, so a default leaf gets
    // critical,digitalSignature,nonRepudiation.
    std::string usage = o.isCA ? "critical,keyCertSign,cRLSign,digitalSignature" : "critical,digitalSignature";
    if (!o.isCA && o.nonRepudiation)
        usage += ",nonRepudiation";
    addExtension(cert.get(), &ctx, NID_key_usage, usage);
    addExtension(cert.get(), &ctx, NID_subject_key_identifier, "hash");
    addExtension(cert.get(), &ctx, NID_authority_key_identifier, "keyid:always");

    // Ed25519 signs the message without a separate digest, so X509_sign gets a null digest for
    // such an issuer key.
    const EVP_MD* md = isEd25519(issuerKey) ? nullptr : o.signatureDigest;
    check(X509_sign(cert.get(), issuerKey, md) > 0, "X509_sign");
    return cert;
}

crypto::EvpPkeyPtr upRef(EVP_PKEY* key)
{
    // The returned smart pointer releases one reference, so a reference is taken first and the
    // caller's own pointer stays valid.
    check(EVP_PKEY_up_ref(key) == 1, "EVP_PKEY_up_ref");
    return crypto::EvpPkeyPtr(key);
}

} // namespace

crypto::EvpPkeyPtr generateKey(KeyType type)
{
    EVP_PKEY* key = nullptr;
    switch (type) {
    case KeyType::rsa2048:
        key = EVP_RSA_gen(2048);
        break;
    case KeyType::ecP256:
        key = EVP_EC_gen("P-256");
        break;
    case KeyType::ed25519:
        key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
        break;
    }
    check(key != nullptr, "key generation");
    return crypto::EvpPkeyPtr(key);
}

std::string toPem(X509* cert)
{
    crypto::BioPtr bio(BIO_new(BIO_s_mem()));
    check(bio != nullptr && PEM_write_bio_X509(bio.get(), cert) == 1, "PEM_write_bio_X509");
    return bioText(bio.get());
}

std::string toDer(X509* cert)
{
    unsigned char* der = nullptr;
    // With a null output pointer i2d_X509 allocates the buffer itself; the bytes are copied into
    // the string and the buffer is released with OPENSSL_free.
    const int len = i2d_X509(cert, &der);
    check(len > 0, "i2d_X509");
    std::string out(reinterpret_cast<const char*>(der), static_cast<size_t>(len));
    OPENSSL_free(der);
    return out;
}

std::string Issued::certPem() const { return toPem(cert.get()); }
std::string Issued::certDer() const { return toDer(cert.get()); }

std::string Issued::keyPem() const
{
    crypto::BioPtr bio(BIO_new(BIO_s_mem()));
    check(bio != nullptr, "BIO_new");
    // Writes an unencrypted PKCS #8 key. On failure the OpenSSL error queue is cleared, so no
    // stale error is left behind for later checks, and an empty string is returned.
    if (PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        ERR_clear_error();
        return {};
    }
    return bioText(bio.get());
}

TestCA TestCA::create(std::string cn, KeyType type)
{
    CertOptions o;
    o.commonName = std::move(cn);
    o.keyType = type;
    o.isCA = true;
    // Ten years as 24*365*10 = 87600 hours, leap days not counted; notBefore keeps its default of
    // one day ago.
    o.notAfter = std::chrono::system_clock::now() + std::chrono::hours(24 * 365 * 10);
    crypto::EvpPkeyPtr key = generateKey(type);
    crypto::X509Ptr cert = makeCert(key.get(), o, nullptr, key.get());
    return TestCA(std::move(key), std::move(cert));
}

Issued TestCA::issue(const CertOptions& options) const
{
    crypto::EvpPkeyPtr key = generateKey(options.keyType);
    crypto::X509Ptr cert = makeCert(key.get(), options, cert_.get(), key_.get());
    return Issued{std::move(key), std::move(cert)};
}

Issued TestCA::issueFor(EVP_PKEY* publicKey, const CertOptions& options) const
{
    crypto::X509Ptr cert = makeCert(publicKey, options, cert_.get(), key_.get());
    return Issued{upRef(publicKey), std::move(cert)};
}

TestCA TestCA::intermediate(const CertOptions& options) const
{
    CertOptions o = options;
    // isCA is forced on, so the sub-CA gets CA:TRUE and keyCertSign whatever the options say; its
    // key type still comes from the options.
    o.isCA = true;
    Issued sub = issue(o);
    return TestCA(std::move(sub.key), std::move(sub.cert));
}

std::string TestCA::certPem() const { return toPem(cert_.get()); }
std::string TestCA::certDer() const { return toDer(cert_.get()); }

int opensslVerifiedSigners(const std::filesystem::path& dir, std::string_view sgn, std::string_view content,
                           const std::filesystem::path& caPem)
{
    const std::filesystem::path sgnPath = dir / "doc.sgn";
    const std::filesystem::path contentPath = dir / "doc.xml";
    std::ofstream(sgnPath, std::ios::binary) << sgn;
    std::ofstream(contentPath, std::ios::binary) << content;
    // -binary keeps the content bytes unchanged and -purpose any skips the purpose check, so only
    // the chain to caPem decides the result. A command that cannot be run counts as unverified.
    const auto verified = platform::process::runAndWait(
        {"openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in", sgnPath.string(), "-content",
         contentPath.string(), "-CAfile", caPem.string(), "-purpose", "any", "-out", "/dev/null"});
    if (!verified || verified->exitStatus != 0)
        return 0;
    const auto* p = reinterpret_cast<const unsigned char*>(sgn.data());
    // The signature is parsed a second time only to count its SignerInfos.
    CMS_ContentInfo* cms = d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(sgn.size()));
    if (cms == nullptr)
        return 0;
    const int n = sk_CMS_SignerInfo_num(CMS_get0_SignerInfos(cms));
    CMS_ContentInfo_free(cms);
    return n;
}

} // namespace tarvikvx::testsupport
