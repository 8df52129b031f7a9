/*
 * Parses a DER CMS signature file into one SignerInfo per signer: display fields from a
 * certificate matched by serial, plus a verdict from checkSigner. The file must be exactly one
 * ContentInfo with no trailing bytes. Signed, enveloped and encrypted types are accepted, but only
 * signed data yields signers, and its certificates field may hold only plain certificates. The
 * trust pools are fetched before any signer is examined, so a pool failure fails the whole call.
 * All signers of a call share one ContentDigests and one clock reading.
 */
#include "cmsverify/cmsverify.hpp"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include "cmsverify/signer_check.hpp"
#include "cmsverify/subject.hpp"
#include "dn/dn.hpp"
#include "platform/crypto/ossl.hpp"
#include "trustroots/trustroots.hpp"

namespace tarvikvx::cmsverify {

using platform::Error;
using platform::Result;
using platform::crypto::CmsPtr;
using platform::crypto::X509StackPtr;

namespace {

Error parseError(Error cause) { return Error::wrap("pkcs7 parse", std::move(cause)); }

// Walks the DER of a re-encoded ContentInfo to the SignedData certificates field and checks that
// every CertificateChoices element is a plain certificate (a SEQUENCE), not one of the tagged
// attribute-certificate or "other" forms, which OpenSSL would otherwise quietly skip.
bool onlyX509Certificates(const CMS_ContentInfo* cms)
{
    unsigned char* der = nullptr;
    const int derLen = i2d_CMS_ContentInfo(const_cast<CMS_ContentInfo*>(cms), &der);
    if (derLen <= 0)
        return false;
    std::unique_ptr<unsigned char, decltype([](unsigned char* p) { OPENSSL_free(p); })> owned(der);

    struct Element {
        const unsigned char* content;
        long length;
        int tag;
        int cls;
        bool constructed;
    };
    // Reads one TLV header at p and leaves p at the element's contents. It fails on a bad header,
    // on an indefinite length, or when the contents would run past end.
    auto next = [](const unsigned char*& p, const unsigned char* end, Element& e) {
        if (p >= end)
            return false;
        const unsigned char* start = p;
        long len = 0;
        int tag = 0;
        int cls = 0;
        const int rc = ASN1_get_object(&p, &len, &tag, &cls, end - start);
        // In ASN1_get_object's return, bit 0x80 flags a parse error and bit 1 an indefinite
        // length; both are refused, as is a length beyond the buffer.
        if ((rc & 0x80) != 0 || (rc & 1) != 0 || len > end - p)
            return false;
        e = {p, len, tag, cls, (rc & V_ASN1_CONSTRUCTED) != 0};
        return true;
    };

    const unsigned char* p = der;
    const unsigned char* end = der + derLen;
    Element ci{};
    Element oid{};
    Element wrapper{};
    Element sd{};
    if (!next(p, end, ci))
        return false;
    // Steps into the ContentInfo SEQUENCE, whose contents are the contentType OID followed by the
    // explicit [0] wrapper around the SignedData.
    p = ci.content;
    end = ci.content + ci.length;
    if (!next(p, end, oid))
        return false;
    // Skips past the OID's contents to reach the wrapper.
    p = oid.content + oid.length;
    if (!next(p, end, wrapper))
        return false;
    p = wrapper.content;
    if (!next(p, end, sd))
        return false;
    p = sd.content;
    end = sd.content + sd.length;
    Element field{};
    for (int skip = 0; skip < 3; ++skip) { // version, digestAlgorithms, encapContentInfo
        if (!next(p, end, field))
            return false;
        p = field.content + field.length;
    }
    if (!next(p, end, field))
        return true; // nothing after encapContentInfo: no certificates
    // Only a context-specific [0] at this position is the certificates field; a [1] or the
    // signerInfos SET here means there are no certificates to check.
    if (field.cls != V_ASN1_CONTEXT_SPECIFIC || field.tag != 0)
        return true; // no certificates field
    const unsigned char* q = field.content;
    const unsigned char* certsEnd = field.content + field.length;
    Element choice{};
    while (q < certsEnd) {
        if (!next(q, certsEnd, choice))
            return false;
        // The attribute-certificate and "other" forms are context-tagged, so anything but a
        // constructed universal SEQUENCE rejects the whole file.
        if (choice.cls != V_ASN1_UNIVERSAL || choice.tag != V_ASN1_SEQUENCE || !choice.constructed)
            return false;
        q = choice.content + choice.length;
    }
    return true;
}

std::string decimal(const ASN1_INTEGER* serial)
{
    if (serial == nullptr)
        return {};
    // Goes through a BIGNUM so that a serial of any length prints in decimal; a null serial or any
    // failure gives an empty string.
    std::unique_ptr<BIGNUM, decltype(&BN_free)> bn(ASN1_INTEGER_to_BN(serial, nullptr), BN_free);
    if (!bn)
        return {};
    char* text = BN_bn2dec(bn.get());
    if (text == nullptr)
        return {};
    std::string out(text);
    OPENSSL_free(text);
    return out;
}

std::vector<std::string> keyUsageTexts(X509* cert)
{
    // Without a keyUsage extension the list is empty rather than "all usages". Only the four
    // usages tested here are named, as the user-facing labels below.
    if (X509_get_extension_flags(cert) & EXFLAG_KUSAGE) {
        const uint32_t ku = X509_get_key_usage(cert);
        std::vector<std::string> out;
        if (ku & KU_DIGITAL_SIGNATURE)
            out.emplace_back("Elektronik imza");
        if (ku & KU_NON_REPUDIATION)
            out.emplace_back("İnkar edememezlik");
        if (ku & KU_KEY_ENCIPHERMENT)
            out.emplace_back("Anahtar şifreleme");
        if (ku & KU_DATA_ENCIPHERMENT)
            out.emplace_back("Veri şifreleme");
        return out;
    }
    return {};
}

bool hasQcStatements(const X509* cert)
{
    // The OID is parsed once, on first use, and kept for the process; if parsing it fails, every
    // certificate answers false.
    static const std::unique_ptr<ASN1_OBJECT, decltype(&ASN1_OBJECT_free)> oid(OBJ_txt2obj("1.3.6.1.5.5.7.1.3", 1),
                                                                               ASN1_OBJECT_free);
    return oid && X509_get_ext_by_OBJ(cert, oid.get(), -1) >= 0;
}

// For display: the first certificate with the signer's serial (issuer not compared), else the first.
X509* displayCertificate(STACK_OF(X509) * certs, const ASN1_INTEGER* serial)
{
    if (sk_X509_num(certs) <= 0)
        return nullptr;
    if (serial != nullptr) {
        for (int i = 0; i < sk_X509_num(certs); ++i) {
            X509* c = sk_X509_value(certs, i);
            if (ASN1_INTEGER_cmp(X509_get0_serialNumber(c), serial) == 0)
                return c;
        }
    }
    // This fallback is taken when no serial matches, or when the signer names its certificate by
    // key identifier and serial is null.
    return sk_X509_value(certs, 0);
}

void describeCertificate(X509* cert, SignerInfo& out)
{
    // The subject is cut down to its common name, while the issuer is kept as full text alongside
    // its last CN. The identity number comes from the subject's serialNumber attribute, masked.
    out.Subject = ExtractCommonName(distinguishedNameText(X509_get_subject_name(cert)));
    out.Issuer = distinguishedNameText(X509_get_issuer_name(cert));
    out.IssuerCommonName = lastAttributeValue(X509_get_issuer_name(cert), NID_commonName);
    out.ValidFrom = parseAsn1Time(X509_get0_notBefore(cert));
    out.ValidTo = parseAsn1Time(X509_get0_notAfter(cert));
    out.KeyUsages = keyUsageTexts(cert);
    out.Qualified = hasQcStatements(cert);
    out.MaskedIdentityNo = MaskIdentityNo(lastAttributeValue(X509_get_subject_name(cert), NID_serialNumber));
}

} // namespace

// The defaults are the built-in trust pools and the system clock; a caller may replace any of
// them.
Options::Options()
    : RootPoolFunc(trustroots::RootPool),
      IntermediatePoolFunc(trustroots::IntermediatePool),
      Now([] { return std::chrono::system_clock::now(); })
{}

Result<std::vector<SignerInfo>> ParseCmsSigners(std::span<const unsigned char> signatureFile,
                                                std::span<const unsigned char> content, const Options& options)
{
    // An empty file is refused before OpenSSL is asked to parse it.
    if (signatureFile.empty())
        return std::unexpected(parseError(Error("empty signature file")));
    const unsigned char* p = signatureFile.data();
    // d2i advances p past what it consumed, and the next check uses that to detect trailing bytes.
    CmsPtr cms(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(signatureFile.size())));
    if (!cms)
        return std::unexpected(parseError(platform::crypto::opensslError("not a CMS ContentInfo")));
    if (p != signatureFile.data() + signatureFile.size())
        return std::unexpected(parseError(Error("trailing data after the ContentInfo")));

    const int type = OBJ_obj2nid(CMS_get0_type(cms.get()));
    const bool signedData = type == NID_pkcs7_signed;
    // Enveloped and encrypted files count as readable but carry no signers, so they end in an
    // empty list below.
    if (!signedData && type != NID_pkcs7_enveloped && type != NID_pkcs7_encrypted)
        return std::unexpected(parseError(Error("unsupported content type")));
    if (signedData && !onlyX509Certificates(cms.get()))
        return std::unexpected(parseError(Error("a certificate of the file is not an X.509 certificate")));

    // The pools are fetched even for non-signed files, so a pool failure fails those too.
    auto roots = options.RootPoolFunc();
    if (!roots)
        return std::unexpected(Error::wrap("trustroots", roots.error()));
    auto intermediates = options.IntermediatePoolFunc();
    if (!intermediates)
        return std::unexpected(Error::wrap("trustroots", intermediates.error()));

    std::vector<SignerInfo> result;
    if (!signedData)
        return result;

    // When the file has no certificates an empty stack takes the place of the null one, so later
    // lookups simply find nothing.
    X509StackPtr certs(CMS_get1_certs(cms.get()));
    if (!certs)
        certs.reset(sk_X509_new_null());
    STACK_OF(CMS_SignerInfo)* signers = CMS_get0_SignerInfos(cms.get());
    // Shared by every signer, so each hash of the content is computed at most once per algorithm.
    ContentDigests digests(content);
    // One clock reading serves every signer of this call.
    const auto now = options.Now();

    for (int i = 0; i < sk_CMS_SignerInfo_num(signers); ++i) {
        CMS_SignerInfo* si = sk_CMS_SignerInfo_value(signers, i);
        SignerInfo info;

        ASN1_OCTET_STRING* keyId = nullptr;
        X509_NAME* issuer = nullptr;
        ASN1_INTEGER* serial = nullptr;
        CMS_SignerInfo_get0_signer_id(si, &keyId, &issuer, &serial);
        // The display certificate is matched by serial alone, whereas checkSigner also compares
        // the issuer, so the certificate shown and the one checked can differ.
        info.SerialNumber = decimal(serial);
        if (X509* cert = displayCertificate(certs.get(), serial))
            describeCertificate(cert, info);
        info.SigningTime = signingTimeOf(si);

        // A failure here only marks this signer invalid, with the failure text kept as the reason;
        // the loop moves on to the next signer.
        const platform::Status checked =
            checkSigner(SignerCheck{si, certs.get(), *roots, *intermediates, now}, digests);
        info.Valid = checked.has_value();
        if (!checked)
            info.InvalidReason = checked.error().text();
        result.push_back(std::move(info));
    }
    // Empties OpenSSL's error queue, so that errors left by the signer checks do not linger for
    // later calls on this thread.
    ERR_clear_error();
    return result;
}

} // namespace tarvikvx::cmsverify
