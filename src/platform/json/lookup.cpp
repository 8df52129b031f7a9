/*
 * Decodes JSON values through nlohmann::json into caller variables, with error texts in one "json:
 * ..." style. parse turns library exceptions into errors, and findMember looks up a member by
 * exact name and then by ASCII case-insensitive name. Each get* function reads one member into its
 * target, leaves the target untouched when the member is missing and fails with a message naming
 * the field when the type is wrong. decodeObject and getObject hand a nested object to a caller's
 * callback and turn library exceptions it throws into errors.
 */
#include "platform/json/lookup.hpp"

#include <nlohmann/json.hpp>

#include <limits>

#include <fmt/format.h>

namespace tarvikvx::platform::json {
namespace {

bool equalFoldAscii(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        char y = b[i];
        if (x >= 'A' && x <= 'Z')
            x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<char>(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

Error typeError(const nlohmann::json& value, std::string_view name, std::string_view wanted)
{
    // A 5 for field "name" wanting string gives: json: cannot decode number into field "name" of
    // type string.
    return Error(fmt::format("json: cannot decode {} into field \"{}\" of type {}", typeName(value), name, wanted));
}

} // namespace

std::string typeName(const nlohmann::json& value)
{
    switch (value.type()) {
    case nlohmann::json::value_t::null:
        return "null";
    case nlohmann::json::value_t::object:
        return "object";
    case nlohmann::json::value_t::array:
        return "array";
    case nlohmann::json::value_t::string:
        return "string";
    case nlohmann::json::value_t::boolean:
        return "bool";
    case nlohmann::json::value_t::number_integer:
    // All three number kinds read as "number"; default catches the remaining kinds, such as
    // binary.
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
        return "number";
    default:
        return "value";
    }
}

Result<nlohmann::json> parse(std::string_view text)
{
    try {
        return nlohmann::json::parse(text.begin(), text.end());
    } catch (const nlohmann::json::exception& e) {
        // Empty or whitespace-only input gets a fixed end-of-input message instead of the
        // library's parse-error text.
        if (text.find_first_not_of(" \t\r\n") == std::string_view::npos)
            return fail("json: unexpected end of JSON input");
        return fail(fmt::format("json: {}", e.what()));
    }
}

const nlohmann::json* findMember(const nlohmann::json& object, std::string_view name)
{
    if (!object.is_object())
        return nullptr;
    if (auto it = object.find(name); it != object.end())
        return &*it;
    // When no key matches exactly, several keys that differ only in case resolve to the first in
    // the object's sorted key order.
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (equalFoldAscii(it.key(), name))
            return &it.value();
    }
    return nullptr;
}

Status decodeObject(const nlohmann::json& value, const std::function<Status(const nlohmann::json&)>& decode)
{
    // Null counts as absent: decode is not called and the targets stay as they were.
    if (value.is_null())
        return ok();
    if (!value.is_object())
        return fail(fmt::format("json: cannot decode {} into an object", typeName(value)));
    try {
        return decode(value);
    } catch (const nlohmann::json::exception& e) {
        return fail(fmt::format("json: {}", e.what()));
    }
}

Status getString(const nlohmann::json& object, std::string_view name, std::string& target)
{
    const nlohmann::json* v = findMember(object, name);
    // A missing member and a null member both leave target unchanged.
    if (v == nullptr || v->is_null())
        return ok();
    if (!v->is_string())
        return fail(typeError(*v, name, "string"));
    target = v->get_ref<const std::string&>();
    return ok();
}

Status getInt(const nlohmann::json& object, std::string_view name, long long& target)
{
    const nlohmann::json* v = findMember(object, name);
    if (v == nullptr || v->is_null())
        return ok();
    // is_number_integer is also true for unsigned values, which parse produces for non-negative
    // integers, so those go to the range check below: 9223372036854775808 fails as an overflow
    // instead of wrapping.
    if (v->is_number_integer() && !v->is_number_unsigned()) {
        target = v->get<long long>();
        return ok();
    }
    if (v->is_number_unsigned()) {
        const auto u = v->get<unsigned long long>();
        if (u > static_cast<unsigned long long>(std::numeric_limits<long long>::max()))
            return fail(fmt::format("json: number {} overflows field \"{}\"", u, name));
        target = static_cast<long long>(u);
        return ok();
    }
    // Any float, even 2.0, is refused rather than truncated.
    if (v->is_number_float())
        return fail(fmt::format("json: cannot decode number {} into field \"{}\" of type integer", v->dump(), name));
    return fail(typeError(*v, name, "integer"));
}

Status getBool(const nlohmann::json& object, std::string_view name, bool& target)
{
    const nlohmann::json* v = findMember(object, name);
    if (v == nullptr || v->is_null())
        return ok();
    if (!v->is_boolean())
        return fail(typeError(*v, name, "bool"));
    target = v->get<bool>();
    return ok();
}

Status getOptionalBool(const nlohmann::json& object, std::string_view name, std::optional<bool>& target)
{
    const nlohmann::json* v = findMember(object, name);
    if (v == nullptr)
        return ok();
    // Unlike getBool, an explicit null clears the optional, while a missing member still leaves it
    // alone.
    if (v->is_null()) {
        target.reset();
        return ok();
    }
    if (!v->is_boolean())
        return fail(typeError(*v, name, "bool"));
    target = v->get<bool>();
    return ok();
}

Status getStringList(const nlohmann::json& object, std::string_view name, std::vector<std::string>& target)
{
    const nlohmann::json* v = findMember(object, name);
    if (v == nullptr)
        return ok();
    // An explicit null empties the list.
    if (v->is_null()) {
        target.clear();
        return ok();
    }
    if (!v->is_array())
        return fail(typeError(*v, name, "list of strings"));
    // Built in a local vector so that a bad element leaves target as it was.
    std::vector<std::string> out;
    out.reserve(v->size());
    for (const auto& element : *v) {
        if (!element.is_string())
            return fail(typeError(element, name, "string"));
        out.push_back(element.get<std::string>());
    }
    target = std::move(out);
    return ok();
}

Status getObject(const nlohmann::json& object, std::string_view name,
                 const std::function<Status(const nlohmann::json&)>& decode)
{
    const nlohmann::json* v = findMember(object, name);
    if (v == nullptr)
        return ok();
    // Null passes on to decodeObject, which treats it as absent.
    if (!v->is_null() && !v->is_object())
        return fail(typeError(*v, name, "object"));
    return decodeObject(*v, decode);
}

} // namespace tarvikvx::platform::json
