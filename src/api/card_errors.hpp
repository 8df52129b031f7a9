#pragma once

// How a card or signature failure is answered over HTTP.

#include <string_view>

#include "card/pkcs11_error.hpp"
#include "platform/http/types.hpp"

namespace tarvikvx {

// HTTP status of a card error code.
int pkcs11ErrorStatus(std::string_view code);

// The error body {"code", "message"[, "pinStatus"]} with the status of its code.
void writePkcs11Error(platform::http::ResponseWriter& w, const Pkcs11Error& error);

} // namespace tarvikvx
