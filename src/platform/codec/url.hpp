#pragma once

// Percent-encoding of URL parts (RFC 3986) and reading of form-encoded query strings.

#include <optional>
#include <string>
#include <string_view>

namespace tarvikvx::platform::codec {

// One URL path segment: letters, digits, "-", "_", ".", "~" and "$&+:=@" stay; every other byte,
// the space, "/", ";", ",", "?" and each byte of a multi-byte UTF-8 character among them, becomes
// "%XX" with upper-case digits.
std::string pathSegmentEscape(std::string_view s);

// "%XX" sequences decoded (either case of hex digit); with plusAsSpace also "+" as a space, as in
// form-encoded queries. A "%" not followed by two hexadecimal digits gives nullopt.
std::optional<std::string> percentDecode(std::string_view s, bool plusAsSpace);

// The first value of the key in a form-encoded query ("a=1&b=x+y"), decoded; nullopt when the key
// is absent. Pairs that do not decode are skipped; a key without "=" has the empty value.
std::optional<std::string> queryFirst(std::string_view query, std::string_view key);

} // namespace tarvikvx::platform::codec
