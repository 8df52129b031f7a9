#include "platform/process.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

extern char** environ;

namespace tarvikvx::platform::process {
namespace {

class Pipe {
public:
    Pipe() = default;
    ~Pipe()
    {
        closeRead();
        closeWrite();
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    bool open() { return ::pipe2(fds_, O_CLOEXEC) == 0; }
    int readEnd() const { return fds_[0]; }
    int writeEnd() const { return fds_[1]; }
    void closeRead()
    {
        if (fds_[0] >= 0)
            ::close(fds_[0]);
        fds_[0] = -1;
    }
    void closeWrite()
    {
        if (fds_[1] >= 0)
            ::close(fds_[1]);
        fds_[1] = -1;
    }

private:
    int fds_[2] = {-1, -1};
};

// posix_spawn attributes and file actions, destroyed on scope exit.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    SpawnSetup()
    {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
        // The helper may have blocked or caught signals; the child starts clean.
        sigset_t none;
        sigemptyset(&none);
        sigset_t all;
        sigfillset(&all);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setsigdefault(&attr, &all);
    }
    ~SpawnSetup()
    {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

std::vector<char*> argvPointers(const std::vector<std::string>& argv, std::vector<std::string>& storage)
{
    storage = argv;
    std::vector<char*> out;
    out.reserve(storage.size() + 1);
    for (auto& s : storage)
        out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

Error spawnError(const std::vector<std::string>& argv, int code)
{
    return Error(fmt::format("start {}: {}", argv.front(), std::strerror(code)));
}

} // namespace

Result<RunResult> runAndWait(const std::vector<std::string>& argv)
{
    if (argv.empty() || argv.front().empty())
        return fail("start: empty command");
    Pipe out;
    if (!out.open())
        return fail(fmt::format("start {}: pipe: {}", argv.front(), std::strerror(errno)));
    SpawnSetup setup;
    posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&setup.actions, out.writeEnd(), 1);
    posix_spawn_file_actions_adddup2(&setup.actions, out.writeEnd(), 2);
    posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::vector<std::string> storage;
    std::vector<char*> args = argvPointers(argv, storage);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, args[0], &setup.actions, &setup.attr, args.data(), environ);
    out.closeWrite();
    if (rc != 0)
        return fail(spawnError(argv, rc));

    RunResult result;
    char buf[8192];
    for (;;) {
        const ssize_t n = ::read(out.readEnd(), buf, sizeof buf);
        if (n > 0) {
            result.output.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        break;
    }
    int raw = 0;
    while (::waitpid(pid, &raw, 0) < 0) {
        if (errno != EINTR)
            return fail(fmt::format("wait {}: {}", argv.front(), std::strerror(errno)));
    }
    result.exitStatus = exitStatusOf(raw);
    return result;
}

Status startDetached(const std::vector<std::string>& argv)
{
    if (argv.empty() || argv.front().empty())
        return fail("start: empty command");
    SpawnSetup setup;
    posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&setup.actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&setup.actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
    std::vector<std::string> storage;
    std::vector<char*> args = argvPointers(argv, storage);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, args[0], &setup.actions, &setup.attr, args.data(), environ);
    if (rc != 0)
        return fail(spawnError(argv, rc));
    // Reap it whenever it ends so that no zombie stays behind.
    std::thread([pid] {
        int raw = 0;
        while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return ok();
}

ProcessRunner systemRunner() { return ProcessRunner{runAndWait, startDetached}; }

int exitStatusOf(int waitStatus)
{
    if (WIFEXITED(waitStatus))
        return WEXITSTATUS(waitStatus);
    if (WIFSIGNALED(waitStatus))
        return 128 + WTERMSIG(waitStatus);
    return -1;
}

} // namespace tarvikvx::platform::process
