#include "api/card_errors.hpp"

#include <map>
#include <string>

#include "platform/http/response.hpp"

namespace tarvikvx {

int pkcs11ErrorStatus(std::string_view code)
{
    static const std::map<std::string_view, int, std::less<>> statuses = {
        {"no_token", 404},
        {"no_certificate", 404},
        {"pin_incorrect", 401},
        {"content_mismatch", 409},
        {"library_load_failed", 503},
        {"invalid_existing_sgn", 400},
    };
    const auto it = statuses.find(code);
    return it == statuses.end() ? 500 : it->second;
}

void writePkcs11Error(platform::http::ResponseWriter& w, const Pkcs11Error& error)
{
    std::map<std::string, std::string> body = {{"code", error.Code}, {"message", error.Message}};
    if (!error.PinStatus.empty())
        body.emplace("pinStatus", error.PinStatus);
    platform::http::writeErrorBody(w, pkcs11ErrorStatus(error.Code), body);
}

} // namespace tarvikvx
