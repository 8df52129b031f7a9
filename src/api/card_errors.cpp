/*
 * Turns a failed card request into its HTTP answer. cardFailure looks in the error for a
 * Pkcs11Error, then a DocumentError, and otherwise falls back by request kind. logCardFailure logs
 * only failures in the 5xx class, with the chain's technical cause. writeRequestFailure renders
 * the body. answerCardFailure runs these three in that order.
 */
#include "api/card_errors.hpp"

#include <any>
#include <map>
#include <string>

#include <fmt/format.h>

#include "card/pkcs11_error.hpp"
#include "card/sign_document.hpp"
#include "platform/http/response.hpp"
#include "smartlog/logger.hpp"

namespace tarvikvx {

namespace {

// Returns the payload of this error alone, without walking its causes. It is null when the error
// has no payload or the payload holds another type.
template <typename T> const T* ownPayload(const platform::Error& error)
{
    const std::any* p = error.payload();
    return p ? std::any_cast<T>(p) : nullptr;
}

template <typename T> const T* findPayload(const platform::Error& error, CardRequest request)
{
    // A batch item checks only the top error's own payload. A Pkcs11Error carried in a cause below
    // stays unseen, so the item becomes a plain sign failure. Other requests hand the search to
    // platform::errors::as.
    return request == CardRequest::batchItem ? ownPayload<T>(error) : platform::errors::as<T>(error);
}

// The technical text of the whole chain, with the detail a coded error keeps for the log.
std::string technicalCause(const platform::Error& error)
{
    std::string text = error.text();
    // Only the outer error's text is kept. The first Pkcs11Error with a non-empty Detail anywhere
    // in the chain adds that detail in parentheses.
    for (const platform::Error* e = &error; e != nullptr; e = e->cause()) {
        if (const auto* pe = ownPayload<Pkcs11Error>(*e); pe && !pe->Detail.empty())
            return text + " (" + pe->Detail + ")";
    }
    return text;
}

} // namespace

int cardFailureStatus(CardErrorCode code) noexcept
{
    switch (code) {
    case CardErrorCode::noToken:
    case CardErrorCode::noCertificate:
        return 404;
    case CardErrorCode::pinIncorrect:
        return 401;
    case CardErrorCode::contentMismatch:
        return 409;
    case CardErrorCode::libraryLoadFailed:
    case CardErrorCode::cardBusy:
        return 503;
    case CardErrorCode::invalidExistingSgn:
        return 400;
    // Any other code, signFailed included, is answered as a server-side failure.
    default:
        return 500;
    }
}

RequestFailure cardFailure(const platform::Error& error, CardRequest request)
{
    if (const auto* pe = findPayload<Pkcs11Error>(error, request))
        return RequestFailure{cardFailureStatus(pe->Code), std::string(cardErrorCodeText(pe->Code)), pe->Message,
                              pe->PinStatus};
    if (const auto* de = findPayload<DocumentError>(error, request))
        return RequestFailure{cardFailureStatus(de->Code), std::string(cardErrorCodeText(de->Code)), de->Message, {}};
    // When neither kind is found, the fallback depends on the request, and batch items fall
    // through to the sign answer.
    if (request == CardRequest::certificate)
        return RequestFailure{500, "unknown", "Sertifika okunamadı.", {}};
    return RequestFailure{500, std::string(cardErrorCodeText(CardErrorCode::signFailed)), "İmzalama başarısız.", {}};
}

void logCardFailure(std::string_view what, const RequestFailure& failure, const platform::Error& error)
{
    // Failures in the 4xx class, such as a wrong PIN, are not logged.
    if (failure.status < 500)
        return;
    smartlog::logger().Warning("pkcs11", failure.message,
                               fmt::format("{}: {} {}: {}", what, failure.status, failure.code, technicalCause(error)));
}

void writeRequestFailure(platform::http::ResponseWriter& w, const RequestFailure& failure)
{
    std::map<std::string, std::string> body = {{"code", failure.code}, {"message", failure.message}};
    if (!failure.pinStatus.empty())
        body.emplace("pinStatus", failure.pinStatus);
    platform::http::writeErrorBody(w, failure.status, body);
}

void answerCardFailure(platform::http::ResponseWriter& w, std::string_view what, const platform::Error& error,
                       CardRequest request)
{
    const RequestFailure failure = cardFailure(error, request);
    logCardFailure(what, failure, error);
    writeRequestFailure(w, failure);
}

} // namespace tarvikvx
