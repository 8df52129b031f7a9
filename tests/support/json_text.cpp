/*
 * Out-of-line wrappers over nlohmann::json::parse: one throws on bad input, the other returns a
 * discarded value.
 */
#include "support/json_text.hpp"

namespace tarvikvx::testsupport {

nlohmann::json parseJson(std::string_view text) { return nlohmann::json::parse(text); }

nlohmann::json parseJsonOrDiscarded(std::string_view text) { return nlohmann::json::parse(text, nullptr, false); }

} // namespace tarvikvx::testsupport
