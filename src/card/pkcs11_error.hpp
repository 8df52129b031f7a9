#pragma once

// The error record of every card operation. It travels inside platform::Error as a typed payload,
// so a handler finds it with errors::as<Pkcs11Error>(err) however many contexts were put in front.

#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace tarvikvx {

// What went wrong in a card request, compared by identity; the English code each one answers with is
// in one table (cardErrorCodeText).
enum class CardErrorCode {
    libraryLoadFailed,
    slotListFailed,
    sessionOpenFailed,
    pinIncorrect,
    findInitFailed,
    noCertificate,
    certReadFailed,
    certParseFailed,
    noPrivateKey,
    signInitFailed,
    signFailed,
    noToken,
    cardBusy,
    requestCanceled,
    invalidContent,     // the document's content is not base64
    invalidExistingSgn, // the existing signature file cannot be read
    contentMismatch,    // the existing signature file is over other content
};

// "library_load_failed", "pin_incorrect", ...: the code as answered and reported.
std::string_view cardErrorCodeText(CardErrorCode code) noexcept;

struct Pkcs11Error {
    CardErrorCode Code = CardErrorCode::signFailed;
    std::string Message;   // Turkish text for the user; also the error's text
    std::string PinStatus; // "", "count_low", "final_try" or "locked"
    std::string Detail;    // technical cause for the log (the module's return value); may be empty
};

// An Error whose text is the message and whose payload is the record.
platform::Error pkcs11Error(CardErrorCode code, std::string message, std::string pinStatus = {});
// The same, keeping the text of the failed module call as the technical cause.
platform::Error pkcs11Error(CardErrorCode code, std::string message, const platform::Error& cause);

// The user's message after a failed login, chosen by PIN status ("" for an unknown status).
std::string_view pinStatusMessage(std::string_view pinStatus);

namespace pinstatus {
inline constexpr std::string_view CountLow = "count_low";
inline constexpr std::string_view FinalTry = "final_try";
inline constexpr std::string_view Locked = "locked";
} // namespace pinstatus

} // namespace tarvikvx
