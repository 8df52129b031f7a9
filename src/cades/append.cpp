/*
 * Adds one signer to an existing CMS SignedData and keeps the other signers' bytes unchanged.
 * AppendSignerCMS first checks the existing file and parses every SignerInfo. Each signer's
 * message digest must equal the SHA-256 of the given content. An earlier signature and certificate
 * with the new certificate's issuer and serial are dropped, so signing again replaces rather than
 * duplicates. Only after these checks does the Signer produce the new SignerInfo. The result is
 * re-encoded with the version, content info and CRLs as found.
 */
#include "cades/append.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include "cades/errors.hpp"
#include "cades/readable.hpp"
#include "cades/sign.hpp"
#include "cades/signer_info.hpp"
#include "platform/bytes.hpp"

namespace tarvikvx::cades {

namespace der = platform::der;
using platform::equalBytes;
using platform::fail;
using platform::Result;

namespace {

// Whether `element` is a certificate, and if so of `certificate`'s issuer and serial.
bool isCertificateOf(der::ByteView element, const Certificate& certificate)
{
    // The cheap issuer and serial comparison runs first. The full OpenSSL parse then confirms the
    // element really is a certificate, so a malformed element with matching identifiers is kept
    // rather than dropped.
    const Result<CertificateIds> ids = readCertificateIds(element);
    if (!ids || !equalBytes(ids->issuer, certificate.issuer()) || !equalBytes(ids->serial, certificate.serial()))
        return false;
    const unsigned char* p = element.data();
    X509* parsed = d2i_X509(nullptr, &p, static_cast<long>(element.size()));
    if (parsed == nullptr) {
        // A failed parse leaves entries on OpenSSL's error queue; clearing them stops a later,
        // unrelated OpenSSL call from reporting them.
        ERR_clear_error();
        return false;
    }
    X509_free(parsed);
    return true;
}

} // namespace

Result<std::vector<ExistingSigner>> readExistingSigners(const std::vector<der::Element>& signerInfos)
{
    std::vector<ExistingSigner> signers;
    signers.reserve(signerInfos.size());
    for (size_t i = 0; i < signerInfos.size(); ++i) {
        Result<cmsSignerInfo> parsed = parseSignerInfo(signerInfos[i].raw);
        if (!parsed)
            return fail(invalidExistingSgn(fmt::format("signer {}: {}", i + 1, parsed.error().text())));
        signers.push_back({signerInfos[i].raw, std::move(*parsed)});
    }
    return signers;
}

platform::Status verifyExistingDigests(const std::vector<ExistingSigner>& signers,
                                       std::span<const unsigned char, 32> contentDigest)
{
    for (size_t i = 0; i < signers.size(); ++i) {
        const Result<der::ByteView> digest = messageDigestOf(signers[i].parsed);
        if (!digest)
            return fail(invalidExistingSgn(fmt::format("signer {}: {}", i + 1, digest.error().text())));
        // The length is tested before the value, so a digest of another size, e.g. 20 bytes
        // against the 32 expected, is reported by its size.
        if (digest->size() != contentDigest.size())
            return fail(contentMismatch(fmt::format("signer {}: message digest of {} bytes", i + 1, digest->size())));
        if (!equalBytes(*digest, contentDigest))
            return fail(contentMismatch(fmt::format("signer {}: message digest differs", i + 1)));
    }
    return platform::ok();
}

std::vector<der::ByteView> dropSignerInfosOf(const std::vector<ExistingSigner>& signers, const Certificate& certificate)
{
    std::vector<der::ByteView> kept;
    for (const ExistingSigner& s : signers) {
        const cmsIssuerAndSerial& id = s.parsed.IssuerAndSerial;
        // A signer is dropped only when both issuer and serial match. Other signers, including
        // others from the same issuer, stay in their original order.
        if (!equalBytes(id.Issuer, certificate.issuer()) || !equalBytes(id.Serial, certificate.serial()))
            kept.push_back(s.raw);
    }
    return kept;
}

Result<std::vector<der::ByteView>> dropCertificatesOf(const std::optional<der::Element>& certificates,
                                                      const Certificate& certificate)
{
    std::vector<der::ByteView> kept;
    // A file without a certificates field gives an empty list, so the result then carries only the
    // new certificate.
    if (!certificates)
        return kept;
    // Certificates are split with BER's definite lengths: a card certificate with longer length forms
    // travels in files as it was read, and must not make the file unusable for the next signer.
    const Result<std::vector<der::Element>> elements =
        der::splitASN1Elements(certificates->content, der::Lengths::definite);
    if (!elements)
        return fail(invalidExistingSgn(elements.error()));
    for (const der::Element& e : *elements) {
        if (!isCertificateOf(e.raw, certificate))
            kept.push_back(e.raw);
    }
    return kept;
}

Result<der::Bytes> mergeDigestAlgorithms(der::ByteView existingSetContent, der::ByteView freshSetContent)
{
    const Result<std::vector<der::Element>> existing = der::splitASN1Elements(existingSetContent);
    if (!existing)
        return fail(invalidExistingSgn(existing.error()));
    const Result<std::vector<der::Element>> fresh = der::splitASN1Elements(freshSetContent);
    if (!fresh)
        return fail(invalidExistingSgn(fresh.error()));
    // The existing set's bytes are kept as they are, and only fresh identifiers not already
    // present byte for byte are appended. A set that already holds SHA-256 stays the same; one
    // with only another algorithm gains SHA-256 after it.
    der::Bytes content(existingSetContent.begin(), existingSetContent.end());
    for (const der::Element& f : *fresh) {
        const bool present =
            std::ranges::any_of(*existing, [&](const der::Element& e) { return equalBytes(e.raw, f.raw); });
        if (!present)
            content.insert(content.end(), f.raw.begin(), f.raw.end());
    }
    return der::wrapASN1(der::tag::set, content);
}

Result<Bytes> AppendSignerCMS(std::span<const unsigned char> existing, std::span<const unsigned char> content,
                              const Certificate& certificate, Signer& signer, const Clock& clock)
{
    const Result<ShallowSignedData> parsed = parseSignedDataShallow(existing);
    if (!parsed)
        return fail(invalidExistingSgn(parsed.error()));
    // The other signers' bytes travel into the new file unchanged: a file a CMS reader cannot take
    // apart would come back as a co-signed file that nobody can verify.
    if (const platform::Status readable = checkReadableStructure(existing); !readable)
        return fail(invalidExistingSgn(readable.error()));

    const std::vector<ExistingSigner> signers = TRY(readExistingSigners(parsed->SignerInfos));
    // The digest is taken over the content the caller passes in. Content that differs from what
    // the existing signers signed fails in verifyExistingDigests.
    const std::array<unsigned char, 32> digest = sha256(content);
    TRY(verifyExistingDigests(signers, digest));

    const std::vector<der::ByteView> keptInfos = dropSignerInfosOf(signers, certificate);
    std::vector<der::ByteView> certificates = TRY(dropCertificatesOf(parsed->SignedData.Certificates, certificate));
    const der::Bytes fresh = sha256AlgorithmIdentifier();
    const der::Bytes digestAlgorithms = TRY(mergeDigestAlgorithms(parsed->SignedData.DigestAlgorithms.content, fresh));

    // The signer is used only once the existing file is known to be usable, so a PIN-protected
    // token is never asked to sign for a file that would be rejected anyway.
    const der::Bytes signerInfo = TRY(buildSignerInfo(digest, certificate, signer, clock));

    // The new SignerInfo goes after the kept ones, and its certificate goes after the kept
    // certificates.
    std::vector<der::ByteView> signerInfos = keptInfos;
    signerInfos.push_back(signerInfo);
    certificates.push_back(certificate.der());
    // CRLs pass through as raw bytes when present; an empty view stands for none.
    const der::ByteView crls = parsed->SignedData.CRLs ? parsed->SignedData.CRLs->raw : der::ByteView{};
    return encodeSignedData({.version = parsed->SignedData.Version,
                             .digestAlgorithms = digestAlgorithms,
                             .encapContentInfo = parsed->SignedData.EncapContentInfo.raw,
                             .certificates = certificates,
                             .crls = crls,
                             .signerInfos = signerInfos});
}

} // namespace tarvikvx::cades
