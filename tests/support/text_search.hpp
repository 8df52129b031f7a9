#pragma once

// Looking things up in answers and logs as text, where parsing them would say no more.

#include <cstddef>
#include <string>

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

} // namespace tarvikvx::testsupport
