#pragma once

// Looking things up in answers and logs as text, where parsing them would say no more.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace tarvikvx::testsupport {

// The value of the first string member "name" of a JSON text, from `from` on; empty when absent.
inline std::string jsonStringField(const std::string& json, const std::string& name, std::size_t from = 0)
{
    const std::string marker = "\"" + name + "\":\"";
    const auto at = json.find(marker, from);
    if (at == std::string::npos)
        return {};
    const auto start = at + marker.size();
    return json.substr(start, json.find('"', start) - start);
}

// How often `what` occurs in `text`, overlapping occurrences included.
inline std::size_t occurrences(const std::string& text, const std::string& what)
{
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// Regular expressions (ECMAScript), compiled in one place: <regex> is costly to build in every test.
struct PatternMatch {
    std::vector<std::string> groups; // [0] is the whole match
    std::string suffix;              // the text after the match
    const std::string& operator[](std::size_t i) const { return groups.at(i); }
};
// `text` as a whole against `pattern`; nullopt when it does not match.
std::optional<PatternMatch> matchWhole(const std::string& text, const std::string& pattern);
// The first match of `pattern` within `text`.
std::optional<PatternMatch> searchFirst(const std::string& text, const std::string& pattern);
// Every match within `text`, in order, none overlapping.
std::vector<PatternMatch> searchAll(const std::string& text, const std::string& pattern);

} // namespace tarvikvx::testsupport
