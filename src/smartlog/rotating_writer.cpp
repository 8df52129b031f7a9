/*
 * Appends log pieces to one descriptor under mu_, tracking size_ and whether the file ends inside
 * a line. The file is opened lazily at the first write. When the next piece would pass maxSize,
 * the current file is renamed to a timestamped backup and a new file is started. Opening and
 * rotating each request a clean-up. A single jthread, started on the first request, deletes
 * backups past maxBackups or older than maxAge, paced by request and done counters under
 * cleanupMu_. close() ends both the file and the thread, and a later write starts them again.
 */
#include "smartlog/rotating_writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/fs.hpp"
#include "platform/time_format.hpp"

namespace tarvikvx::smartlog {
namespace {

namespace fs = std::filesystem;
using platform::fail;
using platform::ok;
using platform::Status;
using SysTime = std::chrono::system_clock::time_point;

std::string stemOf(const fs::path& p) { return p.stem().string(); }
std::string extOf(const fs::path& p) { return p.extension().string(); }

} // namespace

RotatingWriter::RotatingWriter(fs::path path, RotationSettings settings, Clock clock)
    : path_(std::move(path)), settings_(settings), clock_(std::move(clock))
{}

RotatingWriter::~RotatingWriter() { close(); }

fs::path RotatingWriter::backupPath(const fs::path& logPath, SysTime when)
{
    return logPath.parent_path() / (stemOf(logPath) + "-" + platform::timefmt::logBackupStamp(when) + extOf(logPath));
}

std::optional<SysTime> RotatingWriter::backupTime(const fs::path& logPath, const std::string& fileName)
{
    const std::string prefix = stemOf(logPath) + "-";
    const std::string ext = extOf(logPath);
    // A match must start with "<stem>-", end with the extension and have a middle that parses as a
    // backup stamp. The length check keeps the substr count from underflowing.
    if (fileName.size() < prefix.size() + ext.size() || !fileName.starts_with(prefix) || !fileName.ends_with(ext))
        return std::nullopt;
    return platform::timefmt::parseLogBackupStamp(
        std::string_view(fileName).substr(prefix.size(), fileName.size() - prefix.size() - ext.size()));
}

Status RotatingWriter::write(std::string_view bytes)
{
    std::lock_guard lock(mu_);
    const std::uint64_t n = bytes.size();
    // A piece larger than maxSize could not fit even in a fresh file, so it is refused before
    // anything is opened.
    if (n > settings_.maxSize)
        return fail(fmt::format("write length {} exceeds maximum file size {}", n, settings_.maxSize));
    if (fd_ < 0)
        TRY(openExistingOrNewLocked(n));
    // The extra byte counts the line feed that will come first when the file ends inside a line.
    // With maxSize 100, size_ 95, n 5 and lineOpen_ set, 95+5+1 = 101 > 100, so the file rotates
    // first. The new file starts with lineOpen_ false and gets the piece alone.
    if (size_ + n + (lineOpen_ ? 1 : 0) > settings_.maxSize)
        TRY(rotateLocked());
    std::string piece;
    if (lineOpen_) {
        piece.reserve(n + 1);
        piece.append("\n").append(bytes);
        // bytes now views piece, which lives until the function returns.
        bytes = piece;
    }
    const std::uint64_t start = size_;
    while (!bytes.empty()) {
        const ssize_t w = ::write(fd_, bytes.data(), bytes.size());
        if (w < 0) {
            if (errno == EINTR)
                continue;
            // errno is saved before takeBackLocked and closeFileLocked make system calls that may
            // change it.
            const int err = errno;
            takeBackLocked(start);
            // Start over with a fresh open at the next write.
            closeFileLocked();
            return fail(platform::fs::sysError("write", path_, err));
        }
        size_ += static_cast<std::uint64_t>(w);
        bytes.remove_prefix(static_cast<std::size_t>(w));
    }
    lineOpen_ = false;
    return ok();
}

void RotatingWriter::takeBackLocked(std::uint64_t start)
{
    if (size_ == start)
        return;
    // On success, size_ goes back to where the piece began. On failure, the partial bytes and the
    // larger size_ remain.
    if (::ftruncate(fd_, static_cast<off_t>(start)) == 0) {
        size_ = start;
        return;
    }
    lineOpen_ = true; // the cut line stays: the next one must not be glued to it
}

// Whether the file ends inside a line, so that the next piece must begin with a line feed.
bool RotatingWriter::endsInsideLine(int fd, std::uint64_t size)
{
    if (size == 0)
        return false;
    char last = '\n';
    // Reads the byte at size-1; a failed read counts as ending on a line boundary.
    return ::pread(fd, &last, 1, static_cast<off_t>(size - 1)) == 1 && last != '\n';
}

Status RotatingWriter::openExistingOrNewLocked(std::uint64_t writeLen)
{
    // Every fresh open requests a clean-up, so old backups are pruned even in a session that never
    // rotates.
    requestCleanupLocked();
    struct stat st{};
    if (::stat(path_.c_str(), &st) != 0) {
        if (errno == ENOENT)
            return openNewLocked();
        return fail(platform::fs::sysError("stat", path_, errno));
    }
    // An existing file too full for the first piece is rotated rather than reopened.
    if (static_cast<std::uint64_t>(st.st_size) + writeLen > settings_.maxSize)
        return rotateLocked();
    // O_APPEND places every write at the current end of the file. size_ is taken from the stat
    // result.
    const int fd = ::open(path_.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
    if (fd < 0)
        return openNewLocked(); // unreadable or replaced: start a new file
    fd_ = fd;
    size_ = static_cast<std::uint64_t>(st.st_size);
    lineOpen_ = endsInsideLine(fd_, size_);
    return ok();
}

Status RotatingWriter::openNewLocked()
{
    TRY(platform::fs::createDirs(path_.parent_path(), 0755));
    mode_t mode = 0600;
    struct stat st{};
    // An existing file is renamed to a backup, not truncated, and the new file takes its
    // permission bits; when there is none, the mode is 0600.
    if (::stat(path_.c_str(), &st) == 0) {
        mode = st.st_mode & 07777;
        fs::path backup = backupPath(path_, clock_());
        // Two rotations within one millisecond must not overwrite the first backup.
        for (SysTime t = clock_(); ::access(backup.c_str(), F_OK) == 0;) {
            t += std::chrono::milliseconds(1);
            backup = backupPath(path_, t);
        }
        if (::rename(path_.c_str(), backup.c_str()) != 0)
            return fail(platform::fs::sysError("rename", path_, errno));
    }
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, mode);
    if (fd < 0)
        return fail(platform::fs::sysError("open", path_, errno));
    (void)::fchmod(fd, mode);
    fd_ = fd;
    size_ = 0;
    lineOpen_ = false;
    return ok();
}

Status RotatingWriter::rotateLocked()
{
    // The old descriptor is closed before openNewLocked renames the file. The clean-up is
    // requested afterwards, so the fresh backup is included in the count.
    closeFileLocked();
    TRY(openNewLocked());
    requestCleanupLocked();
    return ok();
}

void RotatingWriter::closeFileLocked()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    size_ = 0;
}

void RotatingWriter::requestCleanupLocked()
{
    std::lock_guard lock(cleanupMu_);
    // A worker starts on the first request after construction, or after close() moved the previous
    // one out.
    if (!cleanupThread_.joinable())
        cleanupThread_ = std::jthread([this](std::stop_token stop) { cleanupLoop(std::move(stop)); });
    ++cleanupRequested_;
    cleanupCv_.notify_all();
}

void RotatingWriter::cleanupLoop(std::stop_token stop)
{
    std::unique_lock lock(cleanupMu_);
    for (;;) {
        // Wakes for a pending request or a stop. Pending work is done before a stop is honoured,
        // so close() lets the clean-ups already requested run.
        cleanupCv_.wait(lock, stop, [&] { return cleanupRequested_ > cleanupDone_; });
        if (cleanupRequested_ > cleanupDone_) {
            // Requests that arrive while one runs are served by the next pass.
            const std::uint64_t target = cleanupRequested_;
            lock.unlock();
            cleanupOnce();
            lock.lock();
            // Storing the snapshot rather than the live counter leaves requests that came during
            // the pass pending, so the loop runs once more.
            cleanupDone_ = target;
            cleanupCv_.notify_all();
            continue;
        }
        if (stop.stop_requested())
            return;
    }
}

void RotatingWriter::cleanupOnce()
{
    struct Backup {
        fs::path path;
        SysTime time;
    };
    std::vector<Backup> backups;
    std::error_code ec;
    // An empty parent means the log path is relative to the current folder.
    const fs::path dir = path_.parent_path().empty() ? fs::path(".") : path_.parent_path();
    // An error ends the scan quietly; the backups found up to then are still pruned.
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        if (!it->is_regular_file(ec))
            continue;
        const std::string name = it->path().filename().string();
        if (auto t = backupTime(path_, name))
            backups.push_back({it->path(), *t});
    }
    // Sorted newest first, so the index is the backup's rank. With maxBackups 3, ranks 0 to 2
    // survive unless older than the cutoff, and rank 3 onward is removed whatever its age.
    std::sort(backups.begin(), backups.end(), [](const Backup& a, const Backup& b) { return a.time > b.time; });
    const SysTime cutoff = clock_() - settings_.maxAge;
    for (std::size_t i = 0; i < backups.size(); ++i) {
        if (i >= settings_.maxBackups || backups[i].time < cutoff)
            fs::remove(backups[i].path, ec);
    }
}

void RotatingWriter::waitForCleanup()
{
    std::unique_lock lock(cleanupMu_);
    const std::uint64_t target = cleanupRequested_;
    // Also returns when no worker is running, so it does not block after close().
    cleanupCv_.wait(lock, [&] { return cleanupDone_ >= target || !cleanupThread_.joinable(); });
}

void RotatingWriter::close()
{
    {
        std::lock_guard lock(mu_);
        closeFileLocked();
    }
    // The thread is moved out under cleanupMu_ but joined outside it, because the worker needs
    // that mutex to finish its pass.
    std::jthread worker;
    {
        std::lock_guard lock(cleanupMu_);
        worker = std::move(cleanupThread_);
    }
    // Each task has its own stop state, so a task started by a later write is not affected.
    if (worker.joinable()) {
        worker.request_stop();
        worker.join();
    }
}

} // namespace tarvikvx::smartlog
