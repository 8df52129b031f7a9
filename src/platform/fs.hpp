#pragma once

// Files and folders as the helper needs them: whole-file reads that tell "does not exist" apart,
// writes that never leave a half-written file under the real name, folder chains with a mode, and
// private temporary folders.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "platform/error.hpp"

namespace tarvikvx::platform::fs {

// Owns one file descriptor and closes it when it goes. Every descriptor the helper opens is created
// with its close-on-exec flag already set (SOCK_CLOEXEC, accept4, pipe2, O_CLOEXEC, mkostemp), never
// set afterwards: a program started meanwhile by another thread would otherwise inherit it.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept
    {
        if (this != &o)
            reset(std::exchange(o.fd_, -1));
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    int release() noexcept { return std::exchange(fd_, -1); }
    void reset(int fd = -1) noexcept;
    // Closes now and reports the result (a deferred write error may show up only here).
    [[nodiscard]] int close() noexcept;

private:
    int fd_ = -1;
};

struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

// A pipe whose ends are closed on exec and, when asked, non-blocking.
Result<Pipe> makePipe(bool nonBlocking = false);

// A new private (0600) file under the system temporary folder, named prefix + random characters, open
// for reading and writing.
struct TempFile {
    UniqueFd fd;
    std::filesystem::path path;
};
Result<TempFile> makeTempFile(std::string_view prefix);

// The errno of a failed system call, carried as the payload of the Error it produced.
struct SysError {
    int code = 0;
};

// True when the error (anywhere in its chain) says the file or folder does not exist.
bool isNotExist(const Error& err);

// The whole file. The error text is "open PATH: <reason>" or "read PATH: <reason>".
Result<std::string> readFile(const std::filesystem::path& path);

// The whole file when it is a regular file (after links) of at most `limit` bytes. A FIFO, a device,
// a socket or a folder is refused without blocking and without reading from it ("read PATH: not a
// regular file"); a longer file gives "read PATH: larger than N bytes", also when it grows while it
// is read. For files that arrive from outside the process (job files, files named by the user).
Result<std::string> readRegularFile(const std::filesystem::path& path, std::size_t limit);

// Creates every missing folder of the chain with `mode` (before the file-creation mask).
// An existing folder is fine; an existing non-folder is an error.
Status createDirs(const std::filesystem::path& path, mode_t mode = 0755);

// Creates or truncates the file with `mode` (before the file-creation mask) and writes the bytes.
Status writeFile(const std::filesystem::path& path, std::string_view data, mode_t mode);

// Writes path + ".tmp" with exactly `mode`, flushes it to disk and renames it over path, so a reader
// sees either the old or the new whole file. The parent folder must exist.
Status writeFileAtomic(const std::filesystem::path& path, std::string_view data, mode_t mode = 0600);

// Whether something exists at path (a failure other than "does not exist" is returned).
Result<bool> exists(const std::filesystem::path& path);

// Removes path and, for a folder, everything below it; a path that does not exist is no failure.
Status removeTree(const std::filesystem::path& path);

// A new private (0700) folder under the system temporary folder, named prefix + random characters.
Result<std::filesystem::path> makeTempDir(std::string_view prefix);

// The user's home folder: $HOME, else the password database; empty when neither knows.
std::filesystem::path homeDir();

// "<op> <path>: <strerror(code)>" carrying SysError{code}.
Error sysError(std::string_view op, const std::filesystem::path& path, int code);

} // namespace tarvikvx::platform::fs
