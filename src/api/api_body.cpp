#include "api/api_body.hpp"

#include <fmt/format.h>

#include "platform/http/response.hpp"

namespace tarvikvx {

using platform::json::TokenKind;

platform::Status decodeObjectBody(platform::http::Request& request, std::uint64_t limit, const MemberReader& read)
{
    request.setBodyLimit(limit);
    RequestBodySource source(request);
    platform::json::Tokenizer tok(source);
    const auto first = TRY(tok.next());
    if (first.kind == TokenKind::beginObject) {
        for (;;) {
            const auto key = TRY(tok.next(4096));
            if (key.kind == TokenKind::endObject)
                break;
            if (!TRY(read(tok, key.text)))
                TRY(tok.skipValue());
        }
    } else if (first.kind != TokenKind::null) {
        return platform::fail(fmt::format("json: expected an object, found {}", platform::json::tokenKindName(first.kind)));
    }
    // One value is read; whatever follows it is left unread (the server drains or drops it).
    return platform::ok();
}

void writeInvalidRequest(platform::http::ResponseWriter& w)
{
    platform::http::writeErrorBody(w, 400, {{"code", "invalid_request"}, {"message", "İstek JSON çözümlenemedi."}});
}

} // namespace tarvikvx
