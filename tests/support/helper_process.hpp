#pragma once

// The real helper executable (TARVIKVX_HELPER_EXE) run in a private temp folder: a copy of the
// executable with its own appsettings.json beside it, a temp HOME with the XDG folders under it, and
// its standard output and error captured to files in that folder.
//
//   auto h = HelperProcess::start({.appsettings = kSettingsOnFreePort});
//   auto r = httpRequest(h.port(), "GET", "/api/health");
//   EXPECT_EQ(h.stop(), 0);

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_dir.hpp"

namespace tarvikvx::testsupport {

// Settings that only move the helper to a free loopback port.
inline const std::string kSettingsOnFreePort = R"({"TarviKvxService":{"Port":{PORT}}})";

struct HelperOptions {
    // Content of appsettings.json beside the executable; nullopt: no file. The literal token {PORT}
    // is replaced by a free loopback port.
    std::optional<std::string> appsettings;
    // Extra environment (set after HOME and the XDG variables, so they may override them).
    std::vector<std::pair<std::string, std::string>> env;
    std::vector<std::string> args;
    // Wait until the helper logged that it listens and /api/health answers (throws on failure).
    bool waitHealthy = true;
    // Files to create before start, relative to home() (for example a 5 MiB helper.log).
    std::vector<std::pair<std::filesystem::path, std::string>> homeFiles;
    // An executable to run where it lies (an installed one, with its own appsettings.json) instead of
    // a private copy of the build's; appsettings must then be nullopt.
    std::optional<std::filesystem::path> executable;
};

class HelperProcess {
public:
    static HelperProcess start(HelperOptions options);

    HelperProcess(HelperProcess&& other) noexcept;
    HelperProcess& operator=(HelperProcess&&) = delete;
    HelperProcess(const HelperProcess&) = delete;
    ~HelperProcess(); // kills the process if it is still running

    // The {PORT} port, or the one the helper logged; 31443 when neither is known.
    int port() const { return port_; }
    pid_t pid() const { return pid_; }
    const std::filesystem::path& dir() const { return dir_.path(); }
    const std::filesystem::path& home() const { return home_; }
    std::filesystem::path executable() const { return exe_; }

    std::filesystem::path logPath() const; // $XDG_STATE_HOME/TarviKvx/helper.log
    std::string logText() const;
    std::string stdoutText() const;
    std::string stderrText() const;

    // Sends the signal (SIGINT and SIGTERM once the process has a handler for it), waits for the end and
    // returns the exit status (128 + signal when killed by one).
    int stop(int signal = SIGTERM);
    // Sends the signal without waiting for the end (SIGINT and SIGTERM once the process handles them).
    void signal(int signal);
    // The exit status once the process ended within the timeout.
    std::optional<int> waitExit(std::chrono::milliseconds timeout);
    bool running();

    // Waits until the log shows the listening line and /api/health answers 200.
    bool waitHealthy(std::chrono::milliseconds timeout = std::chrono::seconds(20));

private:
    HelperProcess() = default;

    TempDir dir_;
    std::filesystem::path home_;
    std::filesystem::path stateHome_;
    std::filesystem::path exe_;
    pid_t pid_ = -1;
    int port_ = 31443;
    bool portKnown_ = false;
    std::optional<int> exitStatus_;
};

} // namespace tarvikvx::testsupport
