/*
 * Reads the operating system's product version: from sysctl on macOS, or else from
 * /etc/os-release, returning empty on any failure.
 */
#include "core/version.hpp"

#ifdef __APPLE__
#include <sys/sysctl.h>
#include <sys/types.h>
#include <vector>
#else
#include <fstream>
#endif

namespace tarvikvx {

std::string osVersion()
{
#ifdef __APPLE__
    std::size_t size = 0;
    // The first call passes no buffer and only asks for the size.
    if (sysctlbyname("kern.osproductversion", nullptr, &size, nullptr, 0) != 0 || size == 0)
        return {};
    std::vector<char> buf(size);
    if (sysctlbyname("kern.osproductversion", buf.data(), &size, nullptr, 0) != 0)
        return {};
    // Drops the terminating NUL that the sysctl value carries, so the string holds only the text.
    return std::string(buf.data(), size > 0 && buf[size - 1] == '\0' ? size - 1 : size);
#else
    std::ifstream in("/etc/os-release");
    std::string line;
    while (std::getline(in, line)) {
        if (!line.starts_with("VERSION_ID="))
            continue;
        // 11 is the length of "VERSION_ID=". One matching pair of quotes is then stripped:
        // VERSION_ID="12" gives 12.
        std::string v = line.substr(11);
        if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
            v = v.substr(1, v.size() - 2);
        return v;
    }
    return {};
#endif
}

} // namespace tarvikvx
