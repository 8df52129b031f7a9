/*
 * Builds the card error values: a table maps each CardErrorCode to the snake_case code answered to
 * clients, two constructors put a Pkcs11Error record inside a platform::Error whose text equals
 * the record's message, and pinStatusMessage picks the user's message for a PIN status.
 * pinRefusedError in the library code joins them, passing the status from pinStatusAfterLogin
 * through pinStatusMessage into pkcs11Error.
 */
#include "card/pkcs11_error.hpp"

#include <utility>

namespace tarvikvx {

std::string_view cardErrorCodeText(CardErrorCode code) noexcept
{
    switch (code) {
    case CardErrorCode::libraryLoadFailed:
        return "library_load_failed";
    case CardErrorCode::slotListFailed:
        return "slot_list_failed";
    case CardErrorCode::sessionOpenFailed:
        return "session_open_failed";
    case CardErrorCode::pinIncorrect:
        return "pin_incorrect";
    case CardErrorCode::findInitFailed:
        return "find_init_failed";
    case CardErrorCode::noCertificate:
        return "no_certificate";
    case CardErrorCode::certReadFailed:
        return "cert_read_failed";
    case CardErrorCode::certParseFailed:
        return "cert_parse_failed";
    case CardErrorCode::noPrivateKey:
        return "no_private_key";
    case CardErrorCode::signInitFailed:
        return "sign_init_failed";
    case CardErrorCode::signFailed:
        return "sign_failed";
    case CardErrorCode::noToken:
        return "no_token";
    case CardErrorCode::cardBusy:
        return "card_busy";
    case CardErrorCode::requestCanceled:
        return "request_canceled";
    case CardErrorCode::invalidContent:
        return "invalid_content";
    case CardErrorCode::invalidExistingSgn:
        return "invalid_existing_sgn";
    case CardErrorCode::contentMismatch:
        return "content_mismatch";
    }
    // Reached only by a value outside the listed enumerators, such as an integer cast to
    // CardErrorCode.
    return "unknown";
}

platform::Error pkcs11Error(CardErrorCode code, std::string message, std::string pinStatus)
{
    // The text is copied in its own statement before `message` is moved into the record. Argument
    // evaluation order is unspecified, so copying and moving in one call could leave the text
    // empty.
    std::string text = message;
    return platform::Error::typed(std::move(text), Pkcs11Error{code, std::move(message), std::move(pinStatus)});
}

platform::Error pkcs11Error(CardErrorCode code, std::string message, const platform::Error& cause)
{
    std::string text = message;
    // The pin status stays empty here, and Detail receives the failed call's text, for example
    // "pkcs11: 0x30: CKR_DEVICE_ERROR".
    return platform::Error::typed(std::move(text), Pkcs11Error{code, std::move(message), {}, cause.text()});
}

std::string_view pinStatusMessage(std::string_view pinStatus)
{
    if (pinStatus == pinstatus::CountLow)
        return "Hatalı PIN. Deneme hakkınız azaldı; kartınızın kilitlenmemesi için PIN'inizi dikkatle girin.";
    if (pinStatus == pinstatus::FinalTry)
        return "Hatalı PIN. Son deneme hakkınız kaldı: bir kez daha yanlış girilirse kartınız kilitlenir.";
    if (pinStatus == pinstatus::Locked)
        return "PIN kilitlendi. Kilidi PUK kodunuzla açabilir ya da sertifika sağlayıcınıza başvurabilirsiniz.";
    // Any other value, "" included, gets the plain wrong-PIN message, so an unreadable token still
    // produces a usable answer.
    return "Hatalı PIN.";
}

} // namespace tarvikvx
