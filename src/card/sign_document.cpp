#include "card/sign_document.hpp"

#include <mutex>

#include "cades/sign.hpp"
#include "dn/dn.hpp"
#include "platform/codec/base64.hpp"
#include "card/reader_aggregator.hpp"

namespace tarvikvx {

namespace {

std::span<const unsigned char> bytesOf(std::string_view s)
{
    return std::span(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

} // namespace

platform::Status decodeContent(std::string& text)
{
    if (!platform::codec::base64DecodeInPlace(text))
        return platform::fail(pkcs11Error("invalid_content", "İçerik base64 değil."));
    return platform::ok();
}

platform::Result<std::string> decodeExistingSgn(std::string text)
{
    if (text.empty())
        return text;
    if (!platform::codec::base64DecodeInPlace(text))
        return platform::fail(pkcs11Error(std::string(cades::kInvalidExistingSgn), "Mevcut imza dosyası çözümlenemedi."));
    return text;
}

platform::Result<SignResult> signWithSession(const cades::Certificate& certificate, cades::Signer& signer,
                                             std::span<const unsigned char> existing,
                                             std::span<const unsigned char> content)
{
    auto sgn = cades::SignOrAppend(existing, content, certificate, signer);
    if (!sgn) {
        if (const auto* ce = platform::errors::as<cades::Error>(sgn.error()))
            return platform::fail(pkcs11Error(ce->Code, ce->Message));
        return platform::fail(std::move(sgn.error()));
    }
    SignResult result;
    result.SgnBytes = std::move(*sgn);
    result.CertificateSubject = distinguishedNameText(X509_get_subject_name(certificate.x509()));
    result.CertificateSerial = serialNumberText(certificate.x509());
    return result;
}

platform::Result<SignResult> signDocument(ReaderAggregator& aggregator, SignRequest request)
{
    const auto lock = aggregator.lock();
    TRY(decodeContent(request.ContentXmlBase64));
    const std::string existing = TRY(decodeExistingSgn(std::move(request.ExistingSgnBase64)));

    // Declared after the lock, so the session is closed (by Close or, on an early return, by its
    // destructor) before the lock is released.
    SlotSession slot = TRY(aggregator.openSlotSessionLocked(request.SlotID, request.Pin));
    auto certificate = cades::Certificate::fromX509(slot.cert.get());
    if (!certificate) {
        slot.session.Close();
        return platform::fail(platform::Error::wrap("signing certificate", std::move(certificate.error())));
    }
    auto result = signWithSession(*certificate, *slot.signer, bytesOf(existing), bytesOf(request.ContentXmlBase64));
    slot.session.Close();
    return result;
}

} // namespace tarvikvx
