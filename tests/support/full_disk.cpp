/*
 * Gives a check a genuinely full disk. onFullDisk forks a child, which unshares its mount
 * namespace, makes / private, mounts a 256 KiB tmpfs over a temp folder, runs the check and writes
 * its result to a pipe. The parent reads until end of file, waits, and maps the exit status to
 * skipped or failure. SmallDisk fills the tmpfs with a filler file and frees it again.
 */
#include "support/full_disk.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <string>

#include "support/temp_dir.hpp"

namespace tarvikvx::testsupport {

namespace {

// The child exits with this code when it cannot mount, telling the parent to report a skip rather
// than a failure.
constexpr int kSkipped = 77;

void writeAllTo(int fd, const std::string& text)
{
    std::string_view rest = text;
    while (!rest.empty()) {
        const ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0 && errno == EINTR)
            continue;
        // Zero or any other error ends the write silently; the parent then sees only part of the
        // text.
        if (n <= 0)
            return;
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
}

std::string readAllFrom(int fd)
{
    std::string out;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return out;
        out.append(buf, static_cast<std::size_t>(n));
    }
}

// In the child: a private mount namespace with a small tmpfs over `root`.
std::string mountSmallDisk(const std::filesystem::path& root)
{
    if (::unshare(CLONE_NEWNS) != 0)
        return std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
    // Private propagation keeps the tmpfs mount from appearing in the parent's namespace.
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("make / private: ") + std::strerror(errno);
    if (::mount("tarvikvx-test", root.c_str(), "tmpfs", 0, "size=256k,mode=0700") != 0)
        return std::string("mount tmpfs: ") + std::strerror(errno);
    return {};
}

} // namespace

void SmallDisk::fill() const
{
    const std::filesystem::path filler = root_ / ".filler";
    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    const std::string block(4096, 'f');
    // Blocks first, then single bytes for what is left of the last page.
    while (::write(fd, block.data(), block.size()) > 0) {}
    while (::write(fd, "f", 1) > 0) {}
    ::close(fd);
}

void SmallDisk::release() const { ::unlink((root_ / ".filler").c_str()); }

FullDiskRun onFullDisk(const std::function<std::string(const SmallDisk& disk)>& check)
{
    TempDir dir;
    int pipeFds[2];
    // O_CLOEXEC keeps programs started by the check from inheriting the write end, which would
    // keep the parent's read from reaching end of file.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0)
        return {std::string("pipe: ") + std::strerror(errno), {}};
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        return {std::string("fork: ") + std::strerror(errno), {}};
    }
    if (pid == 0) {
        ::close(pipeFds[0]);
        if (const std::string refused = mountSmallDisk(dir.path()); !refused.empty()) {
            writeAllTo(pipeFds[1], "cannot make a small full disk here (" + refused + ")");
            ::_exit(kSkipped);
        }
        std::string failure;
        try {
            failure = check(SmallDisk(dir.path()));
        } catch (const std::exception& e) {
            failure = std::string("exception: ") + e.what();
        } catch (...) {
            failure = "unknown exception";
        }
        writeAllTo(pipeFds[1], failure);
        ::_exit(0);
    }
    ::close(pipeFds[1]);
    // Reading before waitpid lets a child that writes more than the pipe holds finish instead of
    // blocking.
    std::string said = readAllFrom(pipeFds[0]);
    ::close(pipeFds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    if (WIFEXITED(status) && WEXITSTATUS(status) == kSkipped)
        return {said, {}};
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return {{}, "the check's process ended abnormally (status " + std::to_string(status) + "): " + said};
    return {{}, said};
}

} // namespace tarvikvx::testsupport
