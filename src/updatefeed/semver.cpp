/*
 * Compares dotted version strings numerically, position by position. splitDots breaks each string
 * at every dot, partValue turns each piece into a number, and CompareSemver treats missing
 * positions in the shorter list as 0.
 */
#include "updatefeed/semver.hpp"

#include <algorithm>
#include <limits>
#include <vector>

namespace tarvikvx::updatefeed {
namespace {

// A part that is not a plain decimal number (or does not fit) counts as 0.
unsigned long long partValue(std::string_view part) noexcept
{
    if (part.empty())
        return 0;
    unsigned long long v = 0;
    for (const char c : part) {
        // Any non-digit, such as in the "1-beta" part of "2.1-beta", makes the whole part 0.
        if (c < '0' || c > '9')
            return 0;
        const unsigned d = static_cast<unsigned>(c - '0');
        // Checked before multiplying: v*10+d fits only while v ≤ (max−d)/10. A part too long to
        // fit yields 0 rather than wrapping.
        if (v > (std::numeric_limits<unsigned long long>::max() - d) / 10)
            return 0;
        v = v * 10 + d;
    }
    return v;
}

std::vector<std::string_view> splitDots(std::string_view s)
{
    std::vector<std::string_view> parts;
    for (;;) {
        const std::size_t dot = s.find('.');
        // Empty pieces are kept: "1..2" splits into "1", "", "2", and an empty string yields one
        // empty piece, which counts as 0.
        parts.push_back(s.substr(0, dot));
        if (dot == std::string_view::npos)
            return parts;
        s.remove_prefix(dot + 1);
    }
}

} // namespace

int CompareSemver(std::string_view a, std::string_view b) noexcept
{
    const std::vector<std::string_view> pa = splitDots(a);
    const std::vector<std::string_view> pb = splitDots(b);
    const std::size_t n = std::max(pa.size(), pb.size());
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned long long x = i < pa.size() ? partValue(pa[i]) : 0;
        const unsigned long long y = i < pb.size() ? partValue(pb[i]) : 0;
        if (x != y)
            return x > y ? 1 : -1;
    }
    return 0;
}

} // namespace tarvikvx::updatefeed
