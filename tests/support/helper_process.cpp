/*
 * Runs the helper executable as a child process for tests, inside a private temporary folder
 * holding a linked or copied executable, its settings file, a fresh home with XDG folders, and
 * files that capture standard output and error. start builds that folder and the child's
 * environment and argument arrays, spawns the child, then can wait until it is healthy. The other
 * methods share pid_ and the cached exitStatus_, which waitExit fills the first time it reaps the
 * child. Once exitStatus_ is set, signal, stop and the destructor leave the process alone. A
 * moved-from object holds pid -1, so only the new owner kills or reaps.
 */
#include "support/helper_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/process.hpp"
#include "support/http_client.hpp"
#include "support/wait.hpp"

extern char** environ;

namespace tarvikvx::testsupport {
namespace {

namespace fs = std::filesystem;

// Creates any missing parent folders first, so callers may name files deep under home. The file is
// opened binary and truncated, so content lands byte for byte. A stream failure at open or write
// throws.
void writeText(const fs::path& p, const std::string& content)
{
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out)
        throw std::runtime_error("cannot write " + p.string());
}

std::string replaceAll(std::string s, std::string_view from, std::string_view to)
{
    // The search resumes after the inserted text, so a `to` that contains `from` is not rescanned.
    // For example, replacing "{PORT}" in `{"Port":{PORT}}` with "40123" yields `{"Port":40123}`.
    for (std::size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
        s.replace(pos, from.size(), to);
    return s;
}

// "addr=127.0.0.1:NNNN" of the listening line, or 0.
int portFromLog(const std::string& log)
{
    constexpr std::string_view marker = "addr=127.0.0.1:";
    const auto pos = log.find(marker);
    if (pos == std::string::npos)
        return 0;
    int port = 0;
    const char* begin = log.data() + pos + marker.size();
    std::from_chars(begin, log.data() + log.size(), port);
    return port;
}

} // namespace

HelperProcess HelperProcess::start(HelperOptions options)
{
    HelperProcess h;
    // The home and app folders live under the TempDir, so they go away with it.
    h.home_ = h.dir_.path() / "home";
    fs::create_directories(h.home_);
    const fs::path appDir = h.dir_.path() / "app";
    fs::create_directories(appDir);
    // A given executable is run in place and reads its own settings file, so writing one beside it
    // is refused.
    if (options.executable) {
        if (options.appsettings)
            throw std::invalid_argument("an executable run in place reads the appsettings.json beside it");
        h.exe_ = *options.executable;
    } else {
        h.exe_ = appDir / "tarvikvx-helper";
        std::error_code ec;
        // A hard link is cheap. When it fails, for example across file systems, a full copy is
        // made instead.
        fs::create_hard_link(TARVIKVX_HELPER_EXE, h.exe_, ec);
        if (ec)
            fs::copy_file(TARVIKVX_HELPER_EXE, h.exe_, fs::copy_options::overwrite_existing);
    }

    if (options.appsettings) {
        std::string content = *options.appsettings;
        // The port is chosen only when the settings ask for one. Otherwise portKnown_ stays false
        // and waitHealthy reads the port from the log.
        if (content.find("{PORT}") != std::string::npos) {
            h.port_ = freePort();
            h.portKnown_ = true;
            content = replaceAll(std::move(content), "{PORT}", std::to_string(h.port_));
        }
        writeText(appDir / "appsettings.json", content);
    }

    std::map<std::string, std::string> env;
    // Copies the runner's environment but drops HOME and every XDG_ variable, so the child never
    // touches the runner's own data, state, config or cache folders.
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string_view kv(*e);
        const auto eq = kv.find('=');
        if (eq == std::string_view::npos)
            continue;
        const std::string key(kv.substr(0, eq));
        if (key == "HOME" || key.starts_with("XDG_"))
            continue;
        env[key] = std::string(kv.substr(eq + 1));
    }
    env["HOME"] = h.home_.string();
    env["XDG_DATA_HOME"] = (h.home_ / ".local" / "share").string();
    env["XDG_STATE_HOME"] = (h.home_ / ".local" / "state").string();
    env["XDG_CONFIG_HOME"] = (h.home_ / ".config").string();
    env["XDG_CACHE_HOME"] = (h.home_ / ".cache").string();
    // Caller entries go in last, so they replace the temp HOME and XDG values. A duplicate key
    // keeps its last value.
    for (const auto& [k, v] : options.env)
        env[k] = v;
    // Derived after the overrides, so an overridden state folder moves logPath too. An empty
    // XDG_STATE_HOME falls back to HOME/.local/state, as the helper is expected to do.
    h.stateHome_ = env.contains("XDG_STATE_HOME") && !env["XDG_STATE_HOME"].empty()
        ? fs::path(env["XDG_STATE_HOME"])
        : fs::path(env["HOME"]) / ".local" / "state";

    for (const auto& [rel, content] : options.homeFiles)
        writeText(h.home_ / rel, content);

    // The char* arrays point into these strings, so both vectors must outlive the posix_spawn
    // call.
    std::vector<std::string> envStrings;
    for (const auto& [k, v] : env)
        envStrings.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : envStrings)
        envp.push_back(s.data());
    envp.push_back(nullptr);

    std::vector<std::string> argStrings{h.exe_.string()};
    argStrings.insert(argStrings.end(), options.args.begin(), options.args.end());
    std::vector<char*> argv;
    for (auto& s : argStrings)
        argv.push_back(s.data());
    argv.push_back(nullptr);

    const std::string outPath = (h.dir_.path() / "stdout.txt").string();
    const std::string errPath = (h.dir_.path() / "stderr.txt").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard input reads /dev/null. Output and error go to fresh files that stdoutText and
    // stderrText read back. The working directory is the app folder, so a settings file there is
    // found by relative path.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addchdir_np(&actions, appDir.c_str());
    // The child starts with default signal dispositions and an empty mask, whatever the test runner set.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    // The file actions and attributes are destroyed before the result is checked, so they are
    // released on both paths.
    const int rc = posix_spawn(&pid, h.exe_.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0)
        throw std::runtime_error("posix_spawn failed: " + std::string(std::strerror(rc)));
    h.pid_ = pid;

    // On a failed start, the message includes stderr and the helper log. Throwing destroys h,
    // which kills and reaps the child.
    if (options.waitHealthy && !h.waitHealthy()) {
        std::ostringstream msg;
        msg << "helper did not become healthy on port " << h.port_ << "\n--- stderr ---\n"
            << h.stderrText() << "\n--- log ---\n"
            << h.logText();
        throw std::runtime_error(msg.str());
    }
    return h;
}

HelperProcess::HelperProcess(HelperProcess&& other) noexcept
    : dir_(std::move(other.dir_)),
      home_(std::move(other.home_)),
      stateHome_(std::move(other.stateHome_)),
      exe_(std::move(other.exe_)),
      pid_(std::exchange(other.pid_, -1)),
      port_(other.port_),
      portKnown_(other.portKnown_),
      exitStatus_(other.exitStatus_)
{}

HelperProcess::~HelperProcess()
{
    // SIGKILL cannot be caught, and the blocking waitpid reaps the child, so no zombie outlives
    // the test. An already reaped child is skipped.
    if (pid_ > 0 && !exitStatus_) {
        ::kill(pid_, SIGKILL);
        int raw = 0;
        ::waitpid(pid_, &raw, 0);
    }
}

fs::path HelperProcess::logPath() const { return stateHome_ / "TarviKvx" / "helper.log"; }
std::string HelperProcess::logText() const { return readText(logPath()); }
std::string HelperProcess::stdoutText() const { return readText(dir_.path() / "stdout.txt"); }
std::string HelperProcess::stderrText() const { return readText(dir_.path() / "stderr.txt"); }

std::optional<int> HelperProcess::waitExit(std::chrono::milliseconds timeout)
{
    if (exitStatus_)
        return exitStatus_;
    if (pid_ <= 0)
        return std::nullopt;
    // Returns true once the child is reaped, or when waitpid fails for a reason other than EINTR
    // (such as no such child). Either way, waiting longer cannot help.
    const auto reaped = [&] {
        int raw = 0;
        const pid_t r = ::waitpid(pid_, &raw, WNOHANG);
        if (r == pid_)
            exitStatus_ = platform::process::exitStatusOf(raw);
        return r == pid_ || (r < 0 && errno != EINTR);
    };
    // A zero or negative timeout is a plain non-blocking check. running() relies on this.
    if (reaped() || timeout.count() <= 0)
        return exitStatus_;
    // The process descriptor becomes readable when the process ends.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    // Without a process descriptor, the reap check repeats at 10 ms steps instead.
    if (pidfd < 0) {
        (void)pollUntil(reaped, timeout, std::chrono::milliseconds(10));
        return exitStatus_;
    }
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!reaped()) {
        // Rounded up, so 0.4 ms left becomes a 1 ms poll rather than a busy zero. Each wakeup
        // re-checks the reap.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd p{pidfd, POLLIN, 0};
        (void)::poll(&p, 1, static_cast<int>(left.count()));
    }
    ::close(pidfd);
    return exitStatus_;
}

bool HelperProcess::running() { return pid_ > 0 && !waitExit(std::chrono::milliseconds(0)); }

namespace {

// Whether the process has a handler for the signal (SigCgt of /proc/PID/status). The helper takes
// SIGINT and SIGTERM only once its main loop runs, a moment after its port answers.
bool catchesSignal(pid_t pid, int signal)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with("SigCgt:")) {
            const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
            return (mask >> (signal - 1)) & 1U;
        }
    }
    return false;
}

} // namespace

void HelperProcess::signal(int signal)
{
    if (pid_ <= 0 || exitStatus_)
        return;
    // A SIGINT or SIGTERM sent before the handler exists would take the default action and end the
    // process by signal, not by its own shutdown. Sending waits up to 10 s for the handler or for
    // an exit, then sends anyway.
    if (signal == SIGINT || signal == SIGTERM)
        (void)pollUntil([&] { return !running() || catchesSignal(pid_, signal); }, std::chrono::seconds(10));
    ::kill(pid_, signal);
}

int HelperProcess::stop(int signal)
{
    // A reaped process returns its stored status. A process that never started returns -1.
    if (exitStatus_)
        return *exitStatus_;
    if (pid_ <= 0)
        return -1;
    this->signal(signal);
    // Gives the process 30 s to end on its own. After that, SIGKILL and 10 s more, and -1 if it
    // still is not reaped.
    if (auto s = waitExit(std::chrono::seconds(30)))
        return *s;
    ::kill(pid_, SIGKILL);
    return waitExit(std::chrono::seconds(10)).value_or(-1);
}

bool HelperProcess::waitHealthy(std::chrono::milliseconds timeout)
{
    // pollUntil finishes in both cases below, so this flag separates "the process died" from "the
    // process is healthy".
    bool exited = false;
    const bool healthy = pollUntil(
        [&] {
            if (!running()) {
                exited = true;
                return true;
            }
            if (!portKnown_) {
                // Learns the port from the log when the settings did not choose it. Until then, no
                // request is made.
                if (const int p = portFromLog(logText()); p > 0) {
                    port_ = p;
                    portKnown_ = true;
                }
            }
            // Needs both the listening line in the log and a 200 from /api/health, each attempt
            // capped at 2 s. The log line alone can appear before requests are served.
            return portKnown_ && logText().find("HTTP sunucu çalışıyor") != std::string::npos &&
                httpRequest(port_, "GET", "/api/health", {}, {}, std::chrono::seconds(2)).status == 200;
        },
        timeout, std::chrono::milliseconds(20));
    return healthy && !exited;
}

} // namespace tarvikvx::testsupport
