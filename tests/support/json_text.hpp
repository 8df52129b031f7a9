#pragma once

// JSON documents in assertions. The parser is compiled here once: nlohmann's parser is one of the
// costliest things to build, and most tests only read a document or two.

#include <string_view>

#include <nlohmann/json.hpp>

namespace tarvikvx::testsupport {

// The document in `text`; throws nlohmann::json::parse_error when it is not one.
nlohmann::json parseJson(std::string_view text);
// The document in `text`, or a discarded value (is_discarded()) when it is not one.
nlohmann::json parseJsonOrDiscarded(std::string_view text);

} // namespace tarvikvx::testsupport
