/*
 * Wraps POSIX file calls into Status and Result values whose errors carry the errno as a SysError
 * payload, built by sysError and recognised by isNotExist. Descriptors live in UniqueFd, so an
 * early return closes them. Every open, pipe and temporary file here is created close-on-exec.
 * Reads go through readUpTo, which grows one buffer from a size hint up to a byte cap. Writes go
 * through writeAll, which loops over short and interrupted writes. writeFileAtomic chains
 * writeTempFile, fsync and rename so that the real name only ever points at a complete file.
 */
#include "platform/fs.hpp"
#include "platform/bytes.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fmt/format.h>

namespace tarvikvx::platform::fs {
namespace {

// The smallest step by which a read of unknown length grows its buffer.
constexpr std::size_t kReadGrowthStep = 64 * KiB;

// write may accept fewer bytes than asked, so each pass drops what was written from the front of
// the view and tries again. For example, a 10-byte write that takes 6 and then 4 ends after two
// calls. EINTR retries the same remainder.
Status writeAll(int fd, std::string_view data, const std::filesystem::path& path)
{
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return fail(sysError("write", path, errno));
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return ok();
}

// An unset TMPDIR and an empty one both fall back to /tmp, so an empty variable never yields a
// relative temporary name.
std::filesystem::path tempBase()
{
    const char* env = std::getenv("TMPDIR");
    return (env != nullptr && *env != '\0') ? std::filesystem::path(env) : "/tmp";
}

} // namespace

// The old descriptor is closed before the new one is adopted, and that close's result is dropped;
// close() is the call that reports it.
void UniqueFd::reset(int fd) noexcept
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = fd;
}

// The object is marked empty whatever close returned, so the destructor never closes the number a
// second time. An empty object reports 0.
int UniqueFd::close() noexcept
{
    const int rc = fd_ >= 0 ? ::close(fd_) : 0;
    fd_ = -1;
    return rc;
}

Result<Pipe> makePipe(bool nonBlocking)
{
    int fds[2];
    // Both flags are set atomically by pipe2 on both ends. O_NONBLOCK, when asked for, applies to
    // the read and the write end alike.
    if (::pipe2(fds, O_CLOEXEC | (nonBlocking ? O_NONBLOCK : 0)) != 0)
        return fail(Error::typed(fmt::format("pipe: {}", std::strerror(errno)), SysError{errno}));
    return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

Result<TempFile> makeTempFile(std::string_view prefix)
{
    // mkostemp replaces the six trailing X characters in place, so after the call pattern holds
    // the real name that becomes the returned path.
    std::string pattern = (tempBase() / (std::string(prefix) + "XXXXXX")).string();
    // mkostemp creates the file with mode 0600.
    UniqueFd fd(::mkostemp(pattern.data(), O_CLOEXEC));
    if (!fd)
        return fail(sysError("create temporary file", pattern, errno));
    return TempFile{std::move(fd), std::filesystem::path(pattern)};
}

Error sysError(std::string_view op, const std::filesystem::path& path, int code)
{
    return Error::typed(fmt::format("{} {}: {}", op, path.string(), std::strerror(code)), SysError{code});
}

bool isNotExist(const Error& err)
{
    // Only an error with a SysError payload can match. A plain-text error such as "not a regular
    // file" never counts as missing.
    const SysError* e = errors::as<SysError>(err);
    return e != nullptr && e->code == ENOENT;
}

namespace {

// Reads until the end of the file or until `most` bytes are in, whichever comes first; `sizeHint`
// (the size fstat gave, or 0) sizes the first buffer.
Result<std::string> readUpTo(int fd, const std::filesystem::path& path, std::size_t sizeHint, std::size_t most)
{
    // The first buffer is the hint, capped at most. With a hint of 0, the loop's first pass grows
    // it.
    std::string out(std::min(sizeHint, most), '\0');
    std::size_t have = 0;
    for (;;) {
        // The buffer grows only when it is full: it doubles, by at least 64 KiB, and never past
        // most. Starting empty with most = SIZE_MAX, it goes 0 → 64 KiB → 128 KiB → 256 KiB. A
        // full buffer of exactly most bytes ends the loop without another read.
        if (have == out.size()) {
            if (have >= most)
                break;
            out.resize(std::min(std::max<std::size_t>(have * 2, kReadGrowthStep), most));
        }
        const ssize_t n = ::read(fd, out.data() + have, out.size() - have);
        // read returning 0 is end of file.
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return fail(sysError("read", path, errno));
        }
        have += static_cast<std::size_t>(n);
    }
    // Trims the unused tail, so a file shorter than its hint comes back at its real length.
    out.resize(have);
    return out;
}

} // namespace

Result<std::string> readFile(const std::filesystem::path& path)
{
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd)
        return fail(sysError("open", path, errno));
    struct stat st{};
    // A failed fstat and a reported size of 0 both give a hint of 0. Special files that report 0
    // yet have content are then still read whole, by growth.
    const bool sized = ::fstat(fd.get(), &st) == 0 && st.st_size > 0;
    // One byte past the size, so that the end is seen without a second buffer.
    return readUpTo(fd.get(), path, sized ? static_cast<std::size_t>(st.st_size) + 1 : 0, SIZE_MAX);
}

// The type check uses fstat on the already opened descriptor, so the object checked is the object
// read, even if the name is swapped meanwhile.
Result<std::string> readRegularFile(const std::filesystem::path& path, std::size_t limit)
{
    // O_NONBLOCK: opening a FIFO without a writer would otherwise wait for ever.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd)
        return fail(sysError("open", path, errno));
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0)
        return fail(sysError("stat", path, errno));
    if (!S_ISREG(st.st_mode))
        return fail("read " + path.string() + ": not a regular file");
    const std::string tooLarge = "read " + path.string() + ": larger than " + std::to_string(limit) + " bytes";
    // A negative size is refused before the cast, so the comparison never sees a wrapped value.
    if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > limit)
        return fail(tooLarge);
    // One byte more than the limit is asked for, so a file that grew since fstat is noticed.
    std::string out = TRY(readUpTo(fd.get(), path, static_cast<std::size_t>(st.st_size) + 1, limit + 1));
    // readUpTo stops at limit + 1 bytes. For example, take limit 100 with a size of 100 at fstat
    // and 150 bytes by the time of reading: 101 bytes come back, and the call fails here.
    if (out.size() > limit)
        return fail(tooLarge);
    return out;
}

Status createDirs(const std::filesystem::path& path, mode_t mode)
{
    if (path.empty())
        return ok();
    struct stat st{};
    // stat follows links, so a link to a folder also counts as done.
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode))
            return ok();
        return fail(sysError("mkdir", path, ENOTDIR));
    }
    // Create from the outermost missing folder inwards.
    std::vector<std::filesystem::path> missing;
    // Walks up through parent_path, collecting each missing level until one exists. For a/b/c
    // where only a exists, missing holds a/b/c and then a/b, and these are created in reverse
    // order.
    for (std::filesystem::path p = path; !p.empty(); p = p.parent_path()) {
        if (::stat(p.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode))
                return fail(sysError("mkdir", p, ENOTDIR));
            break;
        }
        missing.push_back(p);
        // The root is its own parent, so the walk stops at "/" even when stat of it fails.
        if (p == p.parent_path())
            break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        // EEXIST is accepted because another process may create the same level in between. The
        // final stat then confirms that a folder, not a file, ended up at path.
        if (::mkdir(it->c_str(), mode) != 0 && errno != EEXIST)
            return fail(sysError("mkdir", *it, errno));
    }
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return fail(sysError("mkdir", path, ENOTDIR));
    return ok();
}

Status writeFile(const std::filesystem::path& path, std::string_view data, mode_t mode)
{
    // O_CREAT applies mode only when it creates the file; an existing file is truncated and keeps
    // its own mode.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    if (!fd)
        return fail(sysError("open", path, errno));
    TRY(writeAll(fd.get(), data, path));
    if (fd.close() != 0)
        return fail(sysError("close", path, errno));
    return ok();
}

namespace {

// Writes, flushes and closes the temporary file of an atomic write.
Status writeTempFile(const std::filesystem::path& tmp, std::string_view data, mode_t mode)
{
    UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    if (!fd)
        return fail(sysError("open", tmp, errno));
    // A leftover .tmp from an earlier failed save may carry another mode.
    if (::fchmod(fd.get(), mode) != 0)
        return fail(sysError("chmod", tmp, errno));
    TRY(writeAll(fd.get(), data, tmp));
    // Flushes the data before the rename publishes it. Otherwise a crash could leave the real name
    // on an empty or partial file.
    if (::fsync(fd.get()) != 0)
        return fail(sysError("sync", tmp, errno));
    if (fd.close() != 0)
        return fail(sysError("close", tmp, errno));
    return ok();
}

} // namespace

Status writeFileAtomic(const std::filesystem::path& path, std::string_view data, mode_t mode)
{
    std::filesystem::path tmp = path;
    // The temporary sits beside the target, so rename stays within one file system and replaces
    // the target in one step.
    tmp += ".tmp";
    // A failed save leaves nothing behind: a half-written .tmp only takes space a full disk lacks.
    if (auto written = writeTempFile(tmp, data, mode); !written) {
        ::unlink(tmp.c_str());
        return written;
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        // errno is saved first because the unlink below may overwrite it.
        const int err = errno;
        ::unlink(tmp.c_str());
        return fail(Error::typed(fmt::format("rename {} {}: {}", tmp.string(), path.string(), std::strerror(err)),
                                 SysError{err}));
    }
    return ok();
}

Result<bool> exists(const std::filesystem::path& path)
{
    struct stat st{};
    // lstat does not follow links, so a dangling symbolic link counts as existing.
    if (::lstat(path.c_str(), &st) == 0)
        return true;
    if (errno == ENOENT)
        return false;
    return fail(sysError("stat", path, errno));
}

Status removeTree(const std::filesystem::path& path)
{
    std::error_code ec;
    // remove_all reports no error for a path that does not exist. Only a real failure sets ec,
    // whose value becomes the error's code.
    std::filesystem::remove_all(path, ec);
    if (ec)
        return fail(sysError("remove", path, ec.value()));
    return ok();
}

Result<std::filesystem::path> makeTempDir(std::string_view prefix)
{
    std::string pattern = (tempBase() / (std::string(prefix) + "XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr)
        return fail(sysError("mkdtemp", pattern, errno));
    return std::filesystem::path(pattern);
}

std::filesystem::path homeDir()
{
    // An empty HOME is treated like an unset one.
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0')
        return home;
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    constexpr std::size_t kPasswdBufferFallback = 16384; // when sysconf gives no size
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : kPasswdBufferFallback);
    passwd pw{};
    passwd* result = nullptr;
    // getpwuid_r can return 0 with a null result when the user has no entry, so both are checked,
    // and an empty pw_dir also counts as unknown.
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result != nullptr &&
        result->pw_dir != nullptr && *result->pw_dir != '\0')
        return result->pw_dir;
    return {};
}

} // namespace tarvikvx::platform::fs
