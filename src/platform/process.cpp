/*
 * Starts child programs with posix_spawnp from an argument vector, either waiting for them with
 * their output captured or leaving them detached for a background reaper. Both paths build a
 * SpawnSetup that resets the signal mask and dispositions, and an argv copy whose pointers outlive
 * the spawn call. runAndWait sends the child's stdout and stderr into one pipe, reads that pipe to
 * end of file, then waits for the exit status. startDetached points all three standard streams at
 * /dev/null, starts a new session and hands the pid to the ChildReaper singleton, whose thread
 * polls process descriptors and a wake pipe under one mutex.
 */
#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/fs.hpp"

// The environment each spawned child receives, passed on unchanged.
extern char** environ;

namespace tarvikvx::platform::process {
namespace {

// How often children without a pidfd (kernels before 5.3) are looked at by the reaper.
constexpr int kReapPollMs = 1000;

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
        // These sets take effect only when the flags also include POSIX_SPAWN_SETSIGMASK and
        // POSIX_SPAWN_SETSIGDEF, as both spawn functions below set them.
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

// Copies argv into storage and returns pointers into those copies, ended by the null pointer exec
// needs; storage must outlive the result, since each pointer is a string's own buffer. Example:
// {"ls", "-l"} gives three entries, the last nullptr.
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

// posix_spawnp reports failure as its returned error number, not through errno, so the code is
// passed in; both callers have already rejected an empty argv.
Error spawnError(const std::vector<std::string>& argv, int code)
{
    return Error(fmt::format("start {}: {}", argv.front(), std::strerror(code)));
}

// Reaps the programs started without waiting, so that none stays behind as a zombie. One thread,
// started with the first such program, waits on all of them at once (through process descriptors)
// and is stopped and joined when the reaper goes.
class ChildReaper {
public:
    // A function-local static, built on the first detached start and destroyed at process exit,
    // when its destructor stops and joins the thread.
    static ChildReaper& instance()
    {
        static ChildReaper reaper;
        return reaper;
    }

    ChildReaper(const ChildReaper&) = delete;
    ChildReaper& operator=(const ChildReaper&) = delete;

    ~ChildReaper()
    {
        // A stop request alone does not end a poll with no timeout, so wake writes to the pipe to
        // make poll return and the loop see the stop.
        thread_.request_stop();
        wake();
        if (thread_.joinable())
            thread_.join();
    }

    void adopt(pid_t pid)
    {
        // A process descriptor tells when the child ends; without one (old kernels) it is looked at
        // now and then.
        fs::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
        {
            const std::lock_guard lock(mu_);
            children_.push_back(Child{pid, std::move(pidfd)});
            // The wake pipe and the thread are created together on the first adoption, under the
            // lock, so concurrent adopts cannot start two threads.
            if (!thread_.joinable()) {
                if (auto p = fs::makePipe(true))
                    wake_ = std::move(*p);
                try {
                    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
                } catch (const std::system_error&) {
                    return; // no thread: the child is reaped by the next adopt's thread, if any
                }
            }
        }
        // Makes a running loop return from poll and rebuild its set with the new child.
        wake();
    }

private:
    struct Child {
        pid_t pid;
        fs::UniqueFd pidfd;
    };

    ChildReaper() = default;

    // Writes one byte to make the reaper's poll return; the result is ignored, and nothing is
    // written before the pipe exists.
    void wake()
    {
        const char b = 1;
        if (wake_.write) [[maybe_unused]]
            const auto n = ::write(wake_.write.get(), &b, 1);
    }

    // Each pass reaps the children that have ended, then sleeps in poll on the wake pipe (index 0)
    // and each remaining process descriptor. With no child lacking a descriptor poll waits with no
    // limit; with one, it returns every kReapPollMs so that waitpid looks at that child again.
    void run(std::stop_token stop)
    {
        std::vector<pollfd> fds;
        while (!stop.stop_requested()) {
            bool anyWithoutFd = false;
            fds.assign(1, pollfd{wake_.read.get(), POLLIN, 0});
            {
                const std::lock_guard lock(mu_);
                std::erase_if(children_, [](const Child& c) {
                    int raw = 0;
                    const pid_t r = ::waitpid(c.pid, &raw, WNOHANG);
                    // A child is dropped once waitpid reaps it, or when ECHILD says there is
                    // nothing left to wait for; a zero result means it is still running.
                    return r == c.pid || (r < 0 && errno == ECHILD);
                });
                for (const Child& c : children_) {
                    if (c.pidfd)
                        fds.push_back(pollfd{c.pidfd.get(), POLLIN, 0});
                    else
                        anyWithoutFd = true;
                }
            }
            const int rc = ::poll(fds.data(), fds.size(), anyWithoutFd ? kReapPollMs : -1);
            // Drains the wake bytes so they do not make the next poll return at once.
            if (rc > 0 && fds[0].revents != 0) {
                char buf[64];
                while (::read(wake_.read.get(), buf, sizeof buf) > 0) {}
            }
        }
    }

    // mu_ guards children_; wake_ and thread_ are set under it on the first adopt.
    std::mutex mu_;
    std::vector<Child> children_;
    fs::Pipe wake_;
    std::jthread thread_;
};

} // namespace

Result<RunResult> runAndWait(const std::vector<std::string>& argv)
{
    if (argv.empty() || argv.front().empty())
        return fail("start: empty command");
    auto pipe = fs::makePipe();
    if (!pipe)
        return fail(Error::wrap("start " + argv.front(), std::move(pipe.error())));
    fs::Pipe out = std::move(*pipe);
    SpawnSetup setup;
    // Standard input reads /dev/null so the child never waits for input; stdout and stderr both
    // get the pipe's write end, which is why the output interleaves as written.
    posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&setup.actions, out.write.get(), 1);
    posix_spawn_file_actions_adddup2(&setup.actions, out.write.get(), 2);
    posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::vector<std::string> storage;
    std::vector<char*> args = argvPointers(argv, storage);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, args[0], &setup.actions, &setup.attr, args.data(), environ);
    // The parent's copy of the write end must be closed, or the read loop would never see end of
    // file while this process held it open.
    out.write.reset();
    if (rc != 0)
        return fail(spawnError(argv, rc));

    RunResult result;
    char buf[8192];
    // Reads until end of file (n == 0) or an error other than EINTR; the output is read fully
    // before waitpid because a child blocked on a full pipe would never exit.
    for (;;) {
        const ssize_t n = ::read(out.read.get(), buf, sizeof buf);
        if (n > 0) {
            result.output.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        break;
    }
    int raw = 0;
    // Retries when a signal interrupts the wait.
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
    // POSIX_SPAWN_SETSID gives the child a new session, apart from this process's terminal and
    // process group.
    posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
    std::vector<std::string> storage;
    std::vector<char*> args = argvPointers(argv, storage);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, args[0], &setup.actions, &setup.attr, args.data(), environ);
    if (rc != 0)
        return fail(spawnError(argv, rc));
    // Nothing here waits for the child; the reaper collects its status so it does not stay a
    // zombie.
    ChildReaper::instance().adopt(pid);
    return ok();
}

ProcessRunner systemRunner() { return ProcessRunner{runAndWait, startDetached}; }

// Example: exit(3) gives 3; death by signal 9 gives 137; any other status, such as a stopped
// child's, gives -1.
int exitStatusOf(int waitStatus)
{
    if (WIFEXITED(waitStatus))
        return WEXITSTATUS(waitStatus);
    if (WIFSIGNALED(waitStatus))
        return 128 + WTERMSIG(waitStatus);
    return -1;
}

// Returns 0 when the limits cannot be read, and the unchanged soft limit when raising it fails.
// Example: soft 1024, hard 524288 gives 524288; an infinite limit gives UINT64_MAX.
std::uint64_t raiseOpenFileLimit()
{
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0)
        return 0;
    if (rl.rlim_cur < rl.rlim_max) {
        rlimit raised{rl.rlim_max, rl.rlim_max};
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0)
            rl = raised;
    }
    return rl.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<std::uint64_t>(rl.rlim_cur);
}

} // namespace tarvikvx::platform::process
