#pragma once

// What every harness may share, with nothing above the platform library: the fixed document that
// the seed signature files cover and a reader for the harness data folder.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "platform/bytes.hpp"

namespace tarvikvx::fuzz {

// The document every seed signature file in the corpus was made over (fuzz/corpus/README.md).
inline constexpr std::string_view kSeedContent = "<belge>fuzz seed</belge>\n";

using platform::bytesOf;

[[noreturn]] inline void setupFailed(const char* what)
{
    std::fputs(what, stderr);
    std::fputs("\n", stderr);
    std::abort();
}

inline std::string readDataFile(std::string_view name)
{
    std::ifstream in(std::string(TARVIKVX_FUZZ_DATA) + "/" + std::string(name), std::ios::binary);
    if (!in)
        setupFailed("cannot read a harness data file");
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

} // namespace tarvikvx::fuzz
