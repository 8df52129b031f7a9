#pragma once

// Reading the mock PKCS #11 module's call trace (its "trace <path>" directive) from a test that runs
// the module in another process.

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace tarvikvx::testsupport {

// How many calls of the function the trace file lists so far (0 while it does not exist).
inline int tracedCalls(const std::filesystem::path& trace, std::string_view function)
{
    std::ifstream in(trace);
    int n = 0;
    for (std::string line; std::getline(in, line);)
        n += line == function ? 1 : 0;
    return n;
}

} // namespace tarvikvx::testsupport
