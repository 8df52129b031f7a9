/*
 * Launches processes that tests own. ScopedEnv sets or removes an environment variable and
 * restores the old value on destruction. Child starts a program with posix_spawnp, redirecting
 * standard output and error, and optionally passing a descriptor as fd 3; it ends the program with
 * SIGTERM and waitpid. PrivateBus and PrivateDisplay start dbus-daemon and Xvfb through Child and
 * wait until each can accept clients.
 */
#include "support/desktop_session.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "support/wait.hpp"

// Passed to posix_spawnp so that children inherit the current environment, including ScopedEnv
// changes.
extern char** environ;

namespace tarvikvx::testsupport {

namespace fs = std::filesystem;

ScopedEnv::ScopedEnv(const char* name, std::optional<std::string> value) : name_(name)
{
    // The old value is copied before setenv, because the pointer from getenv may not stay valid
    // afterwards.
    if (const char* old = std::getenv(name))
        old_ = old;
    if (value)
        ::setenv(name, value->c_str(), 1);
    else
        ::unsetenv(name);
}

ScopedEnv::~ScopedEnv()
{
    if (old_)
        ::setenv(name_, old_->c_str(), 1);
    else
        ::unsetenv(name_);
}

bool Child::start(const std::vector<std::string>& argv, int fd3, const std::string& output)
{
    // A running child is ended first, so one Child never holds two pids.
    stop();
    const std::string sink = output.empty() ? "/dev/null" : output;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, sink.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // The dup2 runs after the open, so standard error goes to the same sink as standard output.
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    if (fd3 >= 0)
        posix_spawn_file_actions_adddup2(&fa, fd3, 3);
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // posix_spawnp searches PATH for args[0]; on failure pid_ is reset, so stop() has nothing to
    // end.
    const int rc = posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0)
        pid_ = -1;
    return rc == 0;
}

void Child::stop()
{
    if (pid_ <= 0)
        return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
}

bool onPath(const std::string& program)
{
    const char* path = std::getenv("PATH");
    const std::string rest = path ? path : "";
    std::size_t start = 0;
    // Using <= also visits the empty segment after a trailing colon; empty segments are skipped.
    while (start <= rest.size()) {
        const std::size_t end = rest.find(':', start);
        const std::string dir = rest.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!dir.empty() && ::access((fs::path(dir) / program).c_str(), X_OK) == 0)
            return true;
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return false;
}

bool PrivateBus::start()
{
    const fs::path socket = dir.path() / "bus";
    address = "unix:path=" + socket.string();
    if (!daemon.start({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + address}))
        return false;
    // The bus counts as ready once its socket file exists, polled for up to 10 seconds.
    return pollUntil([&] { return fs::exists(socket); }, std::chrono::seconds(10));
}

bool PrivateDisplay::start()
{
    int fds[2];
    if (::pipe(fds) != 0)
        return false;
    const bool started =
        server.start({"Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "640x480x24"}, fds[1]);
    ::close(fds[1]);
    std::string number;
    char c = 0;
    // Xvfb writes the display number and a line feed once it accepts clients.
    while (started && ::read(fds[0], &c, 1) == 1 && c != '\n')
        number.push_back(c);
    ::close(fds[0]);
    if (number.empty())
        return false;
    display = ":" + number;
    return true;
}

} // namespace tarvikvx::testsupport
