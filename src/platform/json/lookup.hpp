#pragma once

// Reading JSON documents into records the way every reader in the helper does it: member names are
// matched to field names without regard to letter case (an exact match wins), unknown members are
// ignored, null leaves a field as it is, and a member of the wrong JSON type is an error.
//
//   auto doc = TRY(json::parse(text));
//   TRY(json::decodeObject(doc, [&](const nlohmann::json& o) -> Status {
//       TRY(json::getInt(o, "Port", cfg.Port));
//       return json::getStringList(o, "AllowedOrigins", cfg.AllowedOrigins);
//   }));
//
// nlohmann exceptions never leave these functions.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/error.hpp"

namespace tarvikvx::platform::json {

// The whole text as one JSON value (trailing non-space text is an error; an empty text is an error).
Result<nlohmann::json> parse(std::string_view text);

// The member named `name`: the exact name if present, otherwise the first whose name equals it
// without regard to ASCII letter case. Null when `object` is not an object or has no such member.
const nlohmann::json* findMember(const nlohmann::json& object, std::string_view name);

// Runs `decode` on an object; null does nothing; any other type is an error.
Status decodeObject(const nlohmann::json& value, const std::function<Status(const nlohmann::json&)>& decode);

// Members of `object` by name. Absent or null: the target is left as it is.
Status getString(const nlohmann::json& object, std::string_view name, std::string& target);
Status getInt(const nlohmann::json& object, std::string_view name, long long& target);
Status getBool(const nlohmann::json& object, std::string_view name, bool& target);
// Absent leaves it; null resets it to none.
Status getOptionalBool(const nlohmann::json& object, std::string_view name, std::optional<bool>& target);
// Null clears the list; each element must be a string.
Status getStringList(const nlohmann::json& object, std::string_view name, std::vector<std::string>& target);
// The member as an object for nested decoding (null and absent: nothing is called).
Status getObject(const nlohmann::json& object, std::string_view name,
                 const std::function<Status(const nlohmann::json&)>& decode);

// "string", "number", "object", ... for error texts.
std::string typeName(const nlohmann::json& value);

} // namespace tarvikvx::platform::json
