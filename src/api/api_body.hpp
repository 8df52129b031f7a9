#pragma once

// Reading JSON request bodies of the card routes straight from the connection, token by token.

#include <cstdint>
#include <functional>
#include <string_view>

#include "platform/error.hpp"
#include "platform/http/types.hpp"
#include "platform/json/tokenizer.hpp"

namespace tarvikvx {

// The request body as the tokenizer's source; the request's body limit applies.
class RequestBodySource final : public platform::json::ByteSource {
public:
    explicit RequestBodySource(platform::http::Request& request) : request_(request) {}
    platform::Result<std::size_t> read(std::span<char> buffer) override { return request_.read(buffer); }

private:
    platform::http::Request& request_;
};

// Called for each member with its key; it must consume the member's value. Unknown keys are left
// to skipUnknown.
using MemberReader = std::function<platform::Result<bool>(platform::json::Tokenizer& tok, std::string_view key)>;

// One JSON object (or null, read as an object without members) from a body of at most `limit` bytes;
// what follows the value is not read, as a streaming JSON decoder leaves it. For each member `read`
// returns true when it took the value; otherwise the value is skipped, whatever its shape.
platform::Status decodeObjectBody(platform::http::Request& request, std::uint64_t limit, const MemberReader& read);

// 400 "invalid_request" "İstek JSON çözümlenemedi.".
void writeInvalidRequest(platform::http::ResponseWriter& w);

} // namespace tarvikvx
