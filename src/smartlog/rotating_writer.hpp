#pragma once

// A size-rotating log file writer. Before a write that would take the file past the size limit, the
// file is renamed to "<name>-<UTC time>.<ext>" (for example helper-2024-03-01T08-15-30.123.log) and a
// new file is started with the old one's mode. A background task deletes backups beyond the newest
// few and those older than the age limit. Safe to use from several threads.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "platform/error.hpp"

namespace tarvikvx::smartlog {

struct RotationSettings {
    std::uint64_t maxSize = 5ULL * 1024 * 1024;
    std::size_t maxBackups = 3;
    std::chrono::hours maxAge{24 * 30};
};

class RotatingWriter {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    explicit RotatingWriter(
        std::filesystem::path path, RotationSettings settings = {},
        Clock clock = [] { return std::chrono::system_clock::now(); });
    ~RotatingWriter();
    RotatingWriter(const RotatingWriter&) = delete;
    RotatingWriter& operator=(const RotatingWriter&) = delete;

    // Writes the bytes as one piece; a piece larger than the size limit is refused. Pieces are log
    // lines: a piece cut short (a full disk) is taken back, and where the file was left inside a line
    // (that failed too, or an earlier process was cut off) the next piece starts on a fresh line.
    platform::Status write(std::string_view bytes);
    // Closes the file and stops the clean-up task (after the clean-ups already asked for). A later
    // write opens the file again.
    void close();

    // Blocks until the clean-ups asked for so far have run (for tests).
    void waitForCleanup();

    // The backup file name for a rotation at `when`, in the log's folder.
    static std::filesystem::path backupPath(const std::filesystem::path& logPath,
                                            std::chrono::system_clock::time_point when);
    // The rotation time encoded in a backup file name of this log, if it is one.
    static std::optional<std::chrono::system_clock::time_point> backupTime(const std::filesystem::path& logPath,
                                                                           const std::string& fileName);

private:
    platform::Status openExistingOrNewLocked(std::uint64_t writeLen);
    platform::Status openNewLocked();
    platform::Status rotateLocked();
    void closeFileLocked();
    // Cuts the file back to `start` after a piece failed half-way.
    void takeBackLocked(std::uint64_t start);
    static bool endsInsideLine(int fd, std::uint64_t size);
    void requestCleanupLocked();
    void cleanupLoop(std::stop_token stop);
    void cleanupOnce();

    const std::filesystem::path path_;
    const RotationSettings settings_;
    const Clock clock_;

    std::mutex mu_;
    int fd_ = -1;
    std::uint64_t size_ = 0;
    bool lineOpen_ = false; // the file does not end with a line feed

    std::mutex cleanupMu_;
    std::condition_variable_any cleanupCv_;
    std::uint64_t cleanupRequested_ = 0;
    std::uint64_t cleanupDone_ = 0;
    std::jthread cleanupThread_;
};

} // namespace tarvikvx::smartlog
