/*
 * Serves single-document signing. The handler decodes the content, slot, PIN and any existing
 * signature file from a JSON body, and refuses blank content with a 400. It then passes the
 * request, with the card lock wait, to a Signer. A success is written as the certificate serial,
 * the subject and the signature bytes in base64. A failure goes through answerCardFailure. The
 * aggregator overload builds the Signer from signDocument and reports each attempt to an optional
 * recorder.
 */
#include "api/api_sign.hpp"

#include "api/api_body.hpp"
#include "api/api_certificate.hpp"
#include "api/card_errors.hpp"
#include "api/card_wait.hpp"
#include "platform/codec/base64.hpp"
#include "platform/http/response.hpp"
#include "platform/json/writer.hpp"

namespace tarvikvx {

using platform::http::Request;
using platform::http::ResponseWriter;
namespace json = platform::json;

std::string signResultJSON(const SignResult& result)
{
    json::JsonWriter j;
    j.beginObject()
        .member("certificateSerial", result.CertificateSerial)
        .member("certificateSubject", result.CertificateSubject)
        .member("sgnBase64", platform::codec::base64Encode(result.SgnBytes))
        .endObject();
    return j.finish();
}

platform::http::Handler SignHandler(Signer sign)
{
    return [sign = std::move(sign)](ResponseWriter& w, Request& r) {
        SignRequest request;
        std::uint64_t slotID = 0;
        const auto decoded = decodeObjectBody(
            r, kCardRequestBodyLimit, [&](json::Tokenizer& tok, std::string_view key) -> platform::Result<bool> {
                if (json::keyMatches(key, "contentXmlBase64"))
                    TRY(json::readStringInto(tok, request.ContentXmlBase64));
                else if (json::keyMatches(key, "slotId"))
                    TRY(json::readUnsignedInto(tok, slotID));
                else if (json::keyMatches(key, "pin"))
                    TRY(json::readStringInto(tok, request.Pin));
                else if (json::keyMatches(key, "existingSgnBase64"))
                    TRY(json::readStringInto(tok, request.ExistingSgnBase64));
                else
                    return false;
                return true;
            });
        if (!decoded)
            return writeUndecodedBody(w, decoded.error());
        // A missing contentXmlBase64 leaves the string empty and is refused with the same message
        // as a blank one.
        if (isBlankText(request.ContentXmlBase64))
            return platform::http::writeErrorBody(
                w, 400, {{"code", "invalid_request"}, {"message", "contentXmlBase64 zorunludur."}});
        // JSON gives a 64-bit number, which is narrowed to CK_SLOT_ID only after decoding
        // succeeds.
        request.SlotID = static_cast<CK_SLOT_ID>(slotID);

        const auto result = sign(std::move(request), cardLockWait(w, r));
        if (!result)
            return answerCardFailure(w, "/api/sign", result.error(), CardRequest::sign);
        platform::http::writeJSON(w, 200, signResultJSON(*result));
    };
}

platform::http::Handler SignHandler(std::shared_ptr<ReaderAggregator> aggregator, SignRecorder record)
{
    return SignHandler([aggregator = std::move(aggregator), record = std::move(record)](SignRequest request,
                                                                                        const CardLockWait& wait) {
        auto result = signDocument(*aggregator, std::move(request), wait);
        // One attempt is reported, with one or zero successes and the error only on failure; a
        // failed signing reports (1, 0, &error). The pointer is valid only during the call.
        if (record)
            record(1, result ? 1 : 0, result ? nullptr : &result.error());
        return result;
    });
}

} // namespace tarvikvx
