#pragma once

// Reads trust data laid out as published: SertifikaDeposu.xml beside the folders extra_roots/ and
// extra_intermediates/.

#include <filesystem>

#include "platform/error.hpp"
#include "trustroots/loader.hpp"

namespace tarvikvx::trustroots {

// Files of the extra folders in ascending order of name, hidden files (such as .gitkeep) skipped.
// A missing extra folder counts as empty; one that cannot be listed fails.
platform::Result<TrustData> ReadTrustFolder(const std::filesystem::path& dir);

} // namespace tarvikvx::trustroots
