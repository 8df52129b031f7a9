#pragma once

// The real logger: entries go to the ring and, one line each, to the size-rotated log file. Where the
// file lives is the caller's business (start-up passes logFilePath()).
//
//   auto made = smartlog::New(logPath, smartlog::LogBuffer());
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

} // namespace tarvikvx::smartlog
