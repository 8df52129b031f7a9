#pragma once

// The real logger: entries go to the ring and, one line each, to the size-rotated log file.
//
//   auto made = smartlog::New(smartlog::DefaultLogPath(), smartlog::LogBuffer());
//   if (!made) { ... "log setup failed: " ... }
//   smartlog::setLogger(made->logger);
//   ...
//   made->close();

#include <filesystem>
#include <functional>
#include <memory>

#include "platform/error.hpp"
#include "smartlog/logger.hpp"
#include "smartlog/rotating_writer.hpp"

namespace tarvikvx::smartlog {

struct FileLogger {
    std::shared_ptr<SmartLogger> logger;
    std::function<void()> close; // closes the log file; also the logger's own Close()
    std::shared_ptr<RotatingWriter> writer;
};

// Creates the log's folder chain (0755); the file itself is opened at the first write.
platform::Result<FileLogger> New(const std::filesystem::path& path, std::shared_ptr<RingBuffer> ring,
                                 RotationSettings settings = {});

// The log file's path: on macOS ~/Library/Logs/TarviKvx/helper.log; elsewhere
// $XDG_STATE_HOME/TarviKvx/helper.log (default ~/.local/state/TarviKvx/helper.log). Relative to the
// working folder when the home folder is unknown.
std::filesystem::path DefaultLogPath();

} // namespace tarvikvx::smartlog
