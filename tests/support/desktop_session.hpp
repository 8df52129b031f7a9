#pragma once

// The pieces of a desktop session that tests start for themselves: a private session bus (its own
// dbus-daemon), a private X display (Xvfb), and the desktop's programs (a panel, a notification
// daemon) as children ended by their pid. Environment changes last for one scope.

#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "support/temp_dir.hpp"

namespace tarvikvx::testsupport {

// Sets (or, with nullopt, removes) an environment variable for the object's life.
class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

// A program the test started with the process's environment; SIGTERM and waited for when the
// object ends (or on stop()).
class Child {
public:
    Child() = default;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() { stop(); }

    // Starts argv with standard output and error to `output` (/dev/null when empty); fd3, when
    // given, becomes the child's descriptor 3.
    bool start(const std::vector<std::string>& argv, int fd3 = -1, const std::string& output = {});
    void stop();
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

// True when the program is found on PATH.
bool onPath(const std::string& program);

// A private session bus at a socket in a temp folder.
struct PrivateBus {
    TempDir dir;
    Child daemon;
    std::string address;

    bool start();
};

// A private X display for GTK and the desktop's programs.
struct PrivateDisplay {
    Child server;
    std::string display;

    bool start();
};

} // namespace tarvikvx::testsupport
