/*
 * Serves the certificate route. The handler decodes a JSON body that may hold slotId and pin, then
 * passes both, along with the card lock wait, to a CertificateSource. It wipes the PIN and answers
 * with the certificate as JSON, or with a card failure. The aggregator overload only adapts
 * ReaderAggregator::ReadCertificate into such a source.
 */
#include "api/api_certificate.hpp"

#include "api/api_body.hpp"
#include "api/card_errors.hpp"
#include "api/card_wait.hpp"
#include "card/secret_pin.hpp"
#include "card/sign_document.hpp"
#include "platform/http/response.hpp"
#include "platform/json/writer.hpp"

namespace tarvikvx {

using platform::http::Request;
using platform::http::ResponseWriter;
namespace json = platform::json;

// Members are written in this fixed order, and SlotID is widened to unsigned long long for the
// writer.
std::string certificateInfoJSON(const CertificateInfo& info)
{
    json::JsonWriter j;
    j.beginObject()
        .member("slotId", static_cast<unsigned long long>(info.SlotID))
        .member("subject", info.Subject)
        .member("issuer", info.Issuer)
        .member("serialNumber", info.SerialNumber)
        .member("validFrom", info.ValidFrom)
        .member("validTo", info.ValidTo)
        .endObject();
    return j.finish();
}

platform::http::Handler CertificateHandler(CertificateSource readCertificate)
{
    return [readCertificate = std::move(readCertificate)](ResponseWriter& w, Request& r) {
        // Both keep these defaults when the body leaves them out, so the source then gets slot 0
        // or an empty PIN.
        std::uint64_t slotID = 0;
        std::string pin;
        const auto decoded = decodeObjectBody(
            r, kCardRequestBodyLimit, [&](json::Tokenizer& tok, std::string_view key) -> platform::Result<bool> {
                if (json::keyMatches(key, "slotId")) {
                    TRY(json::readUnsignedInto(tok, slotID));
                    return true;
                }
                if (json::keyMatches(key, "pin")) {
                    TRY(json::readStringInto(tok, pin));
                    return true;
                }
                // Returning false tells decodeObjectBody that this key was not consumed here.
                return false;
            });
        if (!decoded)
            return writeUndecodedBody(w, decoded.error());

        const auto info = readCertificate(static_cast<CK_SLOT_ID>(slotID), pin, cardLockWait(w, r));
        // The PIN is wiped right after the card call and before any answer is written, on success
        // and failure alike.
        wipePin(pin);
        if (!info)
            return answerCardFailure(w, "/api/certificate", info.error(), CardRequest::certificate);
        platform::http::writeJSON(w, 200, certificateInfoJSON(*info));
    };
}

// The lambda owns the shared_ptr, so the aggregator lives as long as the handler does.
platform::http::Handler CertificateHandler(std::shared_ptr<ReaderAggregator> aggregator)
{
    return CertificateHandler(
        [aggregator = std::move(aggregator)](CK_SLOT_ID slotID, std::string_view pin, const CardLockWait& wait) {
            return aggregator->ReadCertificate(slotID, pin, wait);
        });
}

} // namespace tarvikvx
