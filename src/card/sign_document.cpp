#include "card/sign_document.hpp"

#include <mutex>
#include <optional>

#include "cades/sign.hpp"
#include "card/reader_aggregator.hpp"
#include "card/secret_pin.hpp"
#include "dn/dn.hpp"
#include "platform/bytes.hpp"
#include "platform/codec/base64.hpp"

namespace tarvikvx {

namespace {

platform::Error documentError(std::string_view code, std::string message)
{
    std::string text = message;
    return platform::Error::typed(std::move(text), DocumentError{std::string(code), std::move(message)});
}

} // namespace

platform::Status decodeContent(std::string& text)
{
    if (!platform::codec::base64DecodeInPlace(text))
        return platform::fail(documentError(kInvalidContent, "İçerik base64 değil."));
    return platform::ok();
}

platform::Result<std::string> decodeExistingSgn(std::string text)
{
    if (text.empty())
        return text;
    if (!platform::codec::base64DecodeInPlace(text))
        return platform::fail(documentError(cades::kInvalidExistingSgn, "Mevcut imza dosyası çözümlenemedi."));
    return text;
}

platform::Result<SignResult> signWithSession(const cades::Certificate& certificate, cades::Signer& signer,
                                             std::span<const unsigned char> existing,
                                             std::span<const unsigned char> content)
{
    auto sgn = cades::SignOrAppend(existing, content, certificate, signer);
    if (!sgn) {
        if (const auto* ce = platform::errors::as<cades::Error>(sgn.error())) {
            Pkcs11Error record{ce->Code, ce->Message, {}, ce->Detail};
            std::string text = ce->Message;
            return platform::fail(platform::Error::typed(std::move(text), std::move(record)));
        }
        return platform::fail(std::move(sgn.error()));
    }
    SignResult result;
    result.SgnBytes = std::move(*sgn);
    result.CertificateSubject = distinguishedNameText(X509_get_subject_name(certificate.x509()));
    result.CertificateSerial = serialNumberText(certificate.x509());
    return result;
}

platform::Result<SignResult> signDocument(ReaderAggregator& aggregator, SignRequest request, const CardLockWait& wait)
{
    struct PinWipe {
        std::string& pin;
        ~PinWipe() { wipePin(pin); }
    } wipe{request.Pin};
    const CardLock lock = TRY(aggregator.lockFor(wait));
    TRY(decodeContent(request.ContentXmlBase64));
    const std::string existing = TRY(decodeExistingSgn(std::move(request.ExistingSgnBase64)));

    std::optional<platform::Result<SignResult>> signature;
    TRY(aggregator.useSigningSessionLocked(request.SlotID, request.Pin,
                                           [&](const cades::Certificate& certificate, cades::Signer& signer) {
                                               signature = signWithSession(certificate, signer,
                                                                           platform::bytesOf(existing),
                                                                           platform::bytesOf(request.ContentXmlBase64));
                                           }));
    return std::move(*signature);
}

} // namespace tarvikvx
