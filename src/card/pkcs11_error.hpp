#pragma once

// The error record of every card operation. It travels inside platform::Error as a typed payload,
// so a handler finds it with errors::as<Pkcs11Error>(err) however many contexts were put in front.

#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace tarvikvx {

struct Pkcs11Error {
    std::string Code;      // short English code, e.g. "pin_incorrect"
    std::string Message;   // Turkish text for the user; also the error's text
    std::string PinStatus; // "", "count_low", "final_try" or "locked"
    std::string Detail;    // technical cause for the log (the module's return value); may be empty
};

// An Error whose text is the message and whose payload is the record.
platform::Error pkcs11Error(std::string code, std::string message, std::string pinStatus = {});
// The same, keeping the text of the failed module call as the technical cause.
platform::Error pkcs11Error(std::string code, std::string message, const platform::Error& cause);

// The user's message after a failed login, chosen by PIN status ("" for an unknown status).
std::string_view pinStatusMessage(std::string_view pinStatus);

// Codes used by more than one file.
namespace pkcs11codes {
inline constexpr std::string_view LibraryLoadFailed = "library_load_failed";
inline constexpr std::string_view SlotListFailed = "slot_list_failed";
inline constexpr std::string_view SessionOpenFailed = "session_open_failed";
inline constexpr std::string_view PinIncorrect = "pin_incorrect";
inline constexpr std::string_view FindInitFailed = "find_init_failed";
inline constexpr std::string_view NoCertificate = "no_certificate";
inline constexpr std::string_view CertReadFailed = "cert_read_failed";
inline constexpr std::string_view CertParseFailed = "cert_parse_failed";
inline constexpr std::string_view NoPrivateKey = "no_private_key";
inline constexpr std::string_view SignInitFailed = "sign_init_failed";
inline constexpr std::string_view SignFailed = "sign_failed";
inline constexpr std::string_view NoToken = "no_token";
inline constexpr std::string_view CardBusy = "card_busy";
inline constexpr std::string_view RequestCanceled = "request_canceled";
} // namespace pkcs11codes

namespace pinstatus {
inline constexpr std::string_view CountLow = "count_low";
inline constexpr std::string_view FinalTry = "final_try";
inline constexpr std::string_view Locked = "locked";
} // namespace pinstatus

} // namespace tarvikvx
