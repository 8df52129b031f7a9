#pragma once

#include <string_view>

namespace tarvikvx::updatefeed {

// 1 when a is newer, -1 when b is newer, 0 when equal. Dot-separated numbers compared position by
// position; a missing position or one that is not a decimal number counts as 0, so "1.0" equals
// "1.0.0" and "1.10" is newer than "1.9".
int CompareSemver(std::string_view a, std::string_view b) noexcept;

} // namespace tarvikvx::updatefeed
