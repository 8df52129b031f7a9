#pragma once

#include <string>
#include <string_view>

#include "build_settings.hpp"

namespace tarvikvx {

// The product version of this build ("1.0.6").
inline constexpr std::string_view kVersion = build::kVersion;

// The operating system's product version (macOS: sysctl "kern.osproductversion"; elsewhere the
// VERSION_ID of /etc/os-release); empty when it cannot be read.
std::string osVersion();

} // namespace tarvikvx
