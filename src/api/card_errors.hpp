#pragma once

// The one answer to every failure of a card request: "/api/certificate", "/api/sign" and each item of
// "/api/sign-batch" all take their status, code, message and PIN status from cardFailure, and every
// answer in the 5xx class leaves its technical cause in the log.

#include <string>
#include <string_view>

#include "card/pkcs11_error.hpp"
#include "platform/error.hpp"
#include "platform/http/types.hpp"

namespace tarvikvx {

struct RequestFailure {
    int status = 500;
    std::string code;
    std::string message;
    std::string pinStatus; // empty unless a failed login told it
};

// Which request failed. They differ only in what an error of no known kind becomes, and in how deep
// a batch item looks for a known one.
enum class CardRequest {
    certificate, // anything else: 500 "unknown" "Sertifika okunamadı."
    sign,        // anything else: 500 "sign_failed" "İmzalama başarısız."; also a batch's session
    batchItem,   // as sign, but only an error that is itself a card or document error counts: a token
                 // failure travelling inside the signature builder's error is a failed signature
};

// HTTP status of a failure code.
int cardFailureStatus(CardErrorCode code) noexcept;

// The answer to `error`. A card error (Pkcs11Error, which also carries the signature builder's own
// coded errors) and a document error (content or existing file not base64) keep their code and
// message; the status follows the code.
RequestFailure cardFailure(const platform::Error& error, CardRequest request);

// Writes a warning with the technical cause when the failure is in the 5xx class. `what` names the
// request ("/api/sign", "/api/sign-batch item 3"). Error texts carry neither PINs nor document bytes.
void logCardFailure(std::string_view what, const RequestFailure& failure, const platform::Error& error);

// The error body {"code", "message"[, "pinStatus"]} with the failure's status.
void writeRequestFailure(platform::http::ResponseWriter& w, const RequestFailure& failure);

// cardFailure, logCardFailure and writeRequestFailure together, for the single-request routes.
void answerCardFailure(platform::http::ResponseWriter& w, std::string_view what, const platform::Error& error,
                       CardRequest request);

} // namespace tarvikvx
