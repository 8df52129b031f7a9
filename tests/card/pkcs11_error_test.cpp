// The card error codes: each is its own value, and each answers with its own fixed English code.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "card/pkcs11_error.hpp"

namespace tarvikvx {
namespace {

// Checks that every card error code maps to its own fixed snake_case text, and that a Pkcs11Error
// wrapped under a context still yields its code and message. The table pairs each code with its
// expected text. The loop compares each text and records it in a set, so two codes sharing one
// text fail the test.
TEST(CardErrorCode, EachCodeHasItsOwnAnsweredText)
{
    const struct {
        CardErrorCode code;
        const char* text;
    } cases[] = {
        {CardErrorCode::libraryLoadFailed, "library_load_failed"},
        {CardErrorCode::slotListFailed, "slot_list_failed"},
        {CardErrorCode::sessionOpenFailed, "session_open_failed"},
        {CardErrorCode::pinIncorrect, "pin_incorrect"},
        {CardErrorCode::findInitFailed, "find_init_failed"},
        {CardErrorCode::noCertificate, "no_certificate"},
        {CardErrorCode::certReadFailed, "cert_read_failed"},
        {CardErrorCode::certParseFailed, "cert_parse_failed"},
        {CardErrorCode::noPrivateKey, "no_private_key"},
        {CardErrorCode::signInitFailed, "sign_init_failed"},
        {CardErrorCode::signFailed, "sign_failed"},
        {CardErrorCode::noToken, "no_token"},
        {CardErrorCode::cardBusy, "card_busy"},
        {CardErrorCode::requestCanceled, "request_canceled"},
        {CardErrorCode::invalidContent, "invalid_content"},
        {CardErrorCode::invalidExistingSgn, "invalid_existing_sgn"},
        {CardErrorCode::contentMismatch, "content_mismatch"},
    };
    std::set<std::string> seen;
    for (const auto& c : cases) {
        EXPECT_EQ(cardErrorCodeText(c.code), c.text);
        // insert returns false in .second when the text is already in the set, so a repeated text
        // fails and the streamed text names the case.
        EXPECT_TRUE(seen.insert(std::string(cardErrorCodeText(c.code))).second) << c.text;
    }
    // The error keeps the code itself, so callers compare values, not texts.
    const platform::Error e = platform::Error::wrap("sign", pkcs11Error(CardErrorCode::cardBusy, "meşgul"));
    // as searches below the "sign" context added by wrap; a null result means the typed cause was
    // not kept in the chain.
    const auto* pe = platform::errors::as<Pkcs11Error>(e);
    ASSERT_NE(pe, nullptr);
    EXPECT_EQ(pe->Code, CardErrorCode::cardBusy);
    EXPECT_EQ(pe->Message, "meşgul");
}

} // namespace
} // namespace tarvikvx
