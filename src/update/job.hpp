#pragma once

// The job file ("job.json") that the updater writes beside the installer and the
// update-application mode reads.

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace tarvikvx::update {

struct updateJob {
    int Port = 0;
    std::string Kind;
    std::string Installer;
    std::string Relaunch;
    bool ExitFirst = false;
    std::string LogPath;
};

// Two-space indentation, members in record order, no trailing line feed.
std::string encodeUpdateJob(const updateJob& job);
// Members matched without regard to letter case; absent ones keep their empty values.
platform::Result<updateJob> parseUpdateJob(std::string_view text);

// Written whole (never half) with permissions 0644.
platform::Status writeUpdateJob(const std::filesystem::path& path, const updateJob& job);
// File read or JSON errors.
platform::Result<updateJob> readUpdateJob(const std::filesystem::path& path);

} // namespace tarvikvx::update
