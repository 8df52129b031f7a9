/*
 * Signs a document on a token through the CAdES code and turns the errors it raises into HTTP
 * responses. signDocument holds the aggregator's lock for the whole operation: it decodes the
 * base64 content in place and the optional existing signature, opens a slot session with the PIN,
 * builds the certificate and calls signWithSession, closing the session on each path it takes.
 * Sign wraps it to record the attempt and its outcome. pkcs11ErrorStatus and writePkcs11Error map
 * an error code to a status and a code and message body.
 */
#include "sign_document.hpp"

#include <map>
#include <mutex>

#include "cades/sign.hpp"
#include "dn.hpp"
#include "platform/codec/base64.hpp"
#include "platform/http/response.hpp"
#include "reader_aggregator.hpp"
#include "telemetry_hooks.hpp"

namespace tarvikvx {

namespace {

std::span<const unsigned char> bytesOf(std::string_view s)
{
    // A view of the string's bytes, valid only while the string lives unchanged.
    return std::span(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

} // namespace

platform::Status decodeContent(std::string& text)
{
    // After this the request's ContentXmlBase64 field holds the decoded bytes, which signDocument
    // signs.
    if (!platform::codec::base64DecodeInPlace(text))
        return platform::fail(pkcs11Error("invalid_content", "İçerik base64 değil."));
    return platform::ok();
}

platform::Result<std::string> decodeExistingSgn(std::string text)
{
    // An empty text means there is no existing signature and is returned as is.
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
        // A CAdES error keeps its code and message as a Pkcs11Error; any other error passes
        // through unchanged.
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
    // Decoding comes before the slot session is opened, so bad input fails without using the PIN.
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
    // Both spans view strings that live until this function returns.
    auto result = signWithSession(*certificate, *slot.signer, bytesOf(existing), bytesOf(request.ContentXmlBase64));
    slot.session.Close();
    return result;
}

platform::Result<SignResult> Sign(ReaderAggregator& aggregator, SignRequest request)
{
    auto result = signDocument(aggregator, std::move(request));
    // Records one attempt, one success or none, and the error only on failure.
    recordSigns(1, result ? 1 : 0, result ? nullptr : &result.error());
    return result;
}

int pkcs11ErrorStatus(std::string_view code)
{
    // Any code not listed, including an unknown one, maps to 500.
    static const std::map<std::string_view, int, std::less<>> statuses = {
        {"no_token", 404},
        {"no_certificate", 404},
        {"pin_incorrect", 401},
        {"content_mismatch", 409},
        {"library_load_failed", 503},
        {"invalid_existing_sgn", 400},
    };
    const auto it = statuses.find(code);
    return it == statuses.end() ? 500 : it->second;
}

void writePkcs11Error(platform::http::ResponseWriter& w, const Pkcs11Error& error)
{
    std::map<std::string, std::string> body = {{"code", error.Code}, {"message", error.Message}};
    // pinStatus goes into the body only when it is set.
    if (!error.PinStatus.empty())
        body.emplace("pinStatus", error.PinStatus);
    platform::http::writeErrorBody(w, pkcs11ErrorStatus(error.Code), body);
}

} // namespace tarvikvx
