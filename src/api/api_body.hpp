#pragma once

// Reading JSON request bodies of the card routes straight from the connection, token by token.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "platform/error.hpp"
#include "platform/http/types.hpp"
#include "platform/json/tokenizer.hpp"

namespace tarvikvx {

// The longest member name a request body may carry: ours are short, and a longer one is not buffered
// whole only to be skipped.
inline constexpr std::size_t kMaxMemberNameBytes = 4096;

// The request body as the tokenizer's source; the request's body limit applies. It remembers a
// body that stopped arriving before the connection's read deadline, which is no JSON fault.
class RequestBodySource final : public platform::json::ByteSource {
public:
    explicit RequestBodySource(platform::http::Request& request) : request_(request) {}
    platform::Result<std::size_t> read(std::span<char> buffer) override;
    bool timedOut() const noexcept { return timedOut_; }

private:
    platform::http::Request& request_;
    bool timedOut_ = false;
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

// 408 "request_timeout" "İstek zaman aşımına uğradı.": the body did not arrive in time.
void writeBodyTimeout(platform::http::ResponseWriter& w);

// The answer to a body that decodeObjectBody could not read: a time-out, or else invalid JSON.
void writeUndecodedBody(platform::http::ResponseWriter& w, const platform::Error& err);

// A base64 text with nothing but white space in it carries no content: it is missing, as an empty
// one is (the decoder would skip its line breaks and sign zero bytes).
bool isBlankText(std::string_view text) noexcept;

} // namespace tarvikvx
