/*
 * Turns the oldest entry of OpenSSL's error queue into an Error text and empties the queue, so a
 * later failure reports only its own cause.
 */
#include "platform/crypto/ossl.hpp"

#include <openssl/err.h>

namespace tarvikvx::platform::crypto {

Error opensslError(std::string_view what)
{
    const unsigned long code = ERR_peek_error();
    std::string text(what);
    if (code != 0) {
        char buf[256];
        ERR_error_string_n(code, buf, sizeof buf);
        text += ": ";
        text += buf;
    }
    ERR_clear_error();
    return Error(std::move(text));
}

} // namespace tarvikvx::platform::crypto
