/*
 * Wraps std::regex for tests. Each call compiles the pattern, runs regex_match, regex_search or an
 * sregex_iterator, and copies each result into a PatternMatch of plain strings, so the results
 * outlive the searched text.
 */
#include "support/text_search.hpp"

#include <regex>

namespace tarvikvx::testsupport {
namespace {

PatternMatch toMatch(const std::smatch& m)
{
    PatternMatch out;
    // A group that took no part in the match is copied as an empty string, so groups has one entry
    // more than the pattern has groups.
    for (const auto& group : m)
        out.groups.push_back(group.str());
    out.suffix = m.suffix().str();
    return out;
}

} // namespace

std::optional<PatternMatch> matchWhole(const std::string& text, const std::string& pattern)
{
    std::smatch m;
    if (!std::regex_match(text, m, std::regex(pattern)))
        return std::nullopt;
    return toMatch(m);
}

std::optional<PatternMatch> searchFirst(const std::string& text, const std::string& pattern)
{
    std::smatch m;
    if (!std::regex_search(text, m, std::regex(pattern)))
        return std::nullopt;
    return toMatch(m);
}

std::vector<PatternMatch> searchAll(const std::string& text, const std::string& pattern)
{
    std::vector<PatternMatch> out;
    const std::regex re(pattern);
    for (std::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it)
        out.push_back(toMatch(*it));
    return out;
}

} // namespace tarvikvx::testsupport
