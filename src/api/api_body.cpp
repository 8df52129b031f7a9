/*
 * Reads JSON request bodies for the card routes. RequestBodySource passes the request's reads to
 * the tokenizer and notes read time-outs. decodeObjectBody sets the body limit, hands each member
 * to the caller's reader and skips the values the reader does not take. The writers turn a failed
 * decode into a 408 for a time-out or a 400 otherwise.
 */
#include "api/api_body.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "platform/http/response.hpp"

namespace tarvikvx {

using platform::json::TokenKind;

platform::Result<std::size_t> RequestBodySource::read(std::span<char> buffer)
{
    auto n = request_.read(buffer);
    // The error is still returned; the flag only records that this failure was a time-out.
    if (!n && platform::errors::is(n.error(), platform::http::errIoTimeout()))
        timedOut_ = true;
    return n;
}

platform::Status decodeObjectBody(platform::http::Request& request, std::uint64_t limit, const MemberReader& read)
{
    // The limit is set before any read, so every token read counts against it.
    request.setBodyLimit(limit);
    RequestBodySource source(request);
    platform::json::Tokenizer tok(source);
    const auto first = TRY(tok.next());
    if (first.kind == TokenKind::beginObject) {
        for (;;) {
            // The cap on name length stops a long key being buffered; an endObject here ends the
            // member loop.
            const auto key = TRY(tok.next(kMaxMemberNameBytes));
            if (key.kind == TokenKind::endObject)
                break;
            // A false from the reader means the value is still unread, so it is skipped to keep
            // the tokenizer at the next key.
            if (!TRY(read(tok, key.text)))
                TRY(tok.skipValue());
        }
    } else if (first.kind != TokenKind::null) {
        return platform::fail(
            fmt::format("json: expected an object, found {}", platform::json::tokenKindName(first.kind)));
    }
    // One value is read; whatever follows it is left unread (the server drains or drops it).
    return platform::ok();
}

void writeInvalidRequest(platform::http::ResponseWriter& w)
{
    platform::http::writeErrorBody(w, 400, {{"code", "invalid_request"}, {"message", "İstek JSON çözümlenemedi."}});
}

void writeBodyTimeout(platform::http::ResponseWriter& w)
{
    platform::http::writeErrorBody(w, 408, {{"code", "request_timeout"}, {"message", "İstek zaman aşımına uğradı."}});
}

void writeUndecodedBody(platform::http::ResponseWriter& w, const platform::Error& err)
{
    if (platform::errors::is(err, platform::http::errIoTimeout()))
        return writeBodyTimeout(w);
    writeInvalidRequest(w);
}

bool isBlankText(std::string_view text) noexcept
{
    // An empty text also counts as blank, since all_of over no characters is true.
    return std::all_of(text.begin(), text.end(), [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    });
}

} // namespace tarvikvx
