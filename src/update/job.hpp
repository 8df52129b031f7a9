#pragma once

// The job file ("job.json") that the updater writes beside the installer and the
// update-application mode reads.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/bytes.hpp"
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

// The largest job file read. A job the updater writes holds a few paths: a few hundred bytes.
inline constexpr std::size_t kUpdateJobMaxBytes = 64 * platform::KiB;

// Written whole (never half) with permissions 0644.
platform::Status writeUpdateJob(const std::filesystem::path& path, const updateJob& job);
// File read or JSON errors. Only a regular file (after links) of at most kUpdateJobMaxBytes is read;
// anything else (a FIFO, a device such as /dev/zero, a folder) is refused without blocking.
platform::Result<updateJob> readUpdateJob(const std::filesystem::path& path);

} // namespace tarvikvx::update
