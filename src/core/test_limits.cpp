/*
 * Lowers a time limit to a millisecond count read from an environment variable, and never raises
 * it.
 */
#include "core/test_limits.hpp"

#include <cstdlib>

namespace tarvikvx {

void shortenFromEnv(const char* name, std::chrono::milliseconds& limit)
{
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0')
        return;
    char* end = nullptr;
    const long long ms = std::strtoll(v, &end, 10);
    // Rejects text without digits, trailing characters such as "500ms", and zero or negative
    // counts.
    if (end == v || *end != '\0' || ms <= 0)
        return;
    if (std::chrono::milliseconds(ms) < limit)
        limit = std::chrono::milliseconds(ms);
}

} // namespace tarvikvx
