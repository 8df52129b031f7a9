/*
 * Starts and stops the processes behind a test's card reader stack through posix_spawn.
 * PcscStack::start checks for the vpcd driver and for root, writes a reader config that names a
 * free port pair, and launches pcscd under unshare in a private mount namespace; it then polls
 * until the socket appears or the process ends. PivCard runs the PIV card program against that
 * port, one child process per insertion. Both stop their child through stopProcess, which also
 * reaps it; a pid of -1 means no child, so destructors and repeated pulls do nothing once it is
 * gone.
 */
#include "support/pcsc_stack.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "support/temp_dir.hpp"
#include "support/wait.hpp"

extern char** environ;

namespace tarvikvx::testsupport {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kVpcdDriver = "/usr/lib/pcsc/drivers/serial/libifdvpcd.so";

bool portFree(int port)
{
    // The probe socket is closed right after bind, so a free port is handed back unused for vpcd
    // to take.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    // Binding on INADDR_ANY fails when any local address already holds the port, which is what
    // vpcd's listening socket would collide with.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

// Two neighbouring free ports, for vpcd's two readers: taken from the ephemeral range's neighbour
// below it, where the kernel does not hand out client ports.
int freePortPair()
{
    for (int attempt = 0; attempt < 200; ++attempt) {
        // Only even ports from 20000 to 43998 come out. For example, pid 100 on attempt 0 gives
        // (13100 % 12000) * 2 = 2200, so the pair 22200 and 22201 is tried; each later attempt
        // shifts the pick by 7919 steps.
        const int port = 20000 + static_cast<int>((::getpid() * 131 + attempt * 7919) % 12000) * 2;
        if (portFree(port) && portFree(port + 1))
            return port;
    }
    // 0 stands for failure; start turns it into a reason for the caller.
    return 0;
}

// Runs argv with stdout and stderr to `log`; the child's pid, or -1.
pid_t spawn(const std::vector<std::string>& args, const fs::path& log, const std::vector<std::string>& extraEnv = {})
{
    // The argv pointers point into `args`, so `args` must outlive the posix_spawnp call.
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // The child gets a copy of this process's whole environment with extraEnv appended after it.
    std::vector<std::string> envStore;
    for (char** e = environ; *e != nullptr; ++e)
        envStore.emplace_back(*e);
    envStore.insert(envStore.end(), extraEnv.begin(), extraEnv.end());
    std::vector<char*> envp;
    for (auto& e : envStore)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's stdin reads from /dev/null, so it never waits on the test's terminal.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // stderr is a duplicate of the log descriptor, so both streams append to one file in the order
    // they are written.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    // posix_spawnp searches PATH for argv[0], so bare names such as "unshare" work.
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// SIGTERM, then SIGKILL when the process has not ended within the grace time.
void stopProcess(pid_t pid)
{
    // A pid of -1, or any other value of 0 or below, means no child. Returning here keeps kill
    // from ever reaching a process group.
    if (pid <= 0)
        return;
    ::kill(pid, SIGTERM);
    int status = 0;
    // waitpid both detects the end and reaps the child, so no zombie is left behind after either
    // path.
    if (pollUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 5s, 10ms))
        return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
}

bool exited(pid_t pid)
{
    int status = 0;
    // A true result has already reaped the child; its pid must not be waited on or signalled
    // again.
    return ::waitpid(pid, &status, WNOHANG) == pid;
}

} // namespace

std::unique_ptr<PcscStack> PcscStack::start(const fs::path& dir, std::string& whyNot)
{
    // Missing prerequisites are reported through whyNot rather than thrown, so a test can skip
    // with the reason.
    if (!fs::exists(kVpcdDriver)) {
        whyNot = std::string("the virtual reader driver (vsmartcard-vpcd) is not installed: ") + kVpcdDriver;
        return nullptr;
    }
    if (::geteuid() != 0) {
        whyNot = "pcscd needs its socket folder /run/pcscd in a mount namespace of its own, which only root can make";
        return nullptr;
    }
    // From here on, returning nullptr destroys `stack`. Its destructor does nothing while pid_ is
    // still -1.
    std::unique_ptr<PcscStack> stack(new PcscStack());
    stack->dir_ = dir;
    const fs::path run = dir / "run";
    const fs::path conf = dir / "reader.conf.d";
    fs::create_directories(run);
    fs::create_directories(conf);
    // This path is the socket that pcscd creates in /run/pcscd, because run/ is bound over
    // /run/pcscd inside the namespace.
    stack->socket_ = run / "pcscd.comm";
    stack->port_ = freePortPair();
    if (stack->port_ == 0) {
        whyNot = "no two neighbouring free ports for the virtual readers";
        return nullptr;
    }
    {
        std::ofstream out(conf / "vpcd");
        // The port goes into the config in hex. For example, port 22200 gives DEVICENAME
        // /dev/null:0x56B8 and CHANNELID 0x56B8.
        out << "FRIENDLYNAME \"Virtual PCD\"\n"
            << fmt::format("DEVICENAME /dev/null:0x{:X}\n", stack->port_) << "LIBPATH " << kVpcdDriver << "\n"
            << fmt::format("CHANNELID 0x{:X}\n", stack->port_);
    }
    // pcscd knows no other socket folder than /run/pcscd: give it its own in a private mount
    // namespace. The empty mount point is left behind, as a pcscd package would leave it.
    const std::string script = "mkdir -p /run/pcscd && mount --bind \"$0\" /run/pcscd && exec pcscd --foreground "
                               "--config \"$1\" --info";
    // sh -c takes the first argument after the script as $0 and the second as $1, so the run
    // folder is bound and the config folder is passed to pcscd. Private propagation keeps the bind
    // mount out of the host's namespace, and exec leaves pcscd as the process unshare waits on.
    stack->pid_ =
        spawn({"unshare", "--mount", "--propagation", "private", "sh", "-c", script, run.string(), conf.string()},
              dir / "pcscd.log");
    if (stack->pid_ < 0) {
        whyNot = "cannot start unshare (util-linux)";
        return nullptr;
    }
    // The wait also ends when the process has exited, so a pcscd that crashes fails at once
    // instead of after the full 10 seconds.
    const bool up = pollUntil([&] { return fs::exists(stack->socket_) || exited(stack->pid_); }, 10s, 10ms);
    // The socket is checked again because the wait may have ended only on exit.
    if (!up || !fs::exists(stack->socket_)) {
        whyNot = "pcscd did not start: " + stack->log();
        if (!exited(stack->pid_))
            stopProcess(stack->pid_);
        // The child has been reaped at this point, either by exited or by stopProcess, so the
        // destructor must not touch its pid.
        stack->pid_ = -1;
        return nullptr;
    }
    return stack;
}

// stopProcess ignores -1, so a stack whose pcscd was already stopped ends quietly.
PcscStack::~PcscStack() { stopProcess(pid_); }

std::string PcscStack::log() const { return readText(dir_ / "pcscd.log"); }

// Construction inserts the card at once, and a failed start throws from here.
PivCard::PivCard(int port, PivCardOptions options, fs::path logFile)
    : port_(port), options_(std::move(options)), log_(std::move(logFile))
{
    insert();
}

PivCard::~PivCard() { pull(); }

void PivCard::insert()
{
    // An insert while the program is already running does nothing, so two card processes never
    // share one reader port.
    if (pid_ > 0)
        return;
    std::vector<std::string> args{TARVIKVX_PIVCARD_EXE, "--port",  std::to_string(port_),         "--pin",
                                  options_.pin,         "--tries", std::to_string(options_.tries)};
    for (const PivKey& k : options_.keys) {
        args.push_back("--key");
        // Each key is passed as hexreference:keyfile:certfile. For example, reference 0x9A gives
        // "9a:/…/key.pem:/…/cert.der".
        args.push_back(fmt::format("{:x}:{}:{}", k.reference, k.keyPem.string(), k.certDer.string()));
    }
    if (options_.pullAfterSignatures > 0) {
        args.push_back("--pull-after");
        args.push_back(std::to_string(options_.pullAfterSignatures));
    }
    // The log is opened for appending, so output from every insert after a pull collects in one
    // file.
    pid_ = spawn(args, log_);
    if (pid_ < 0)
        throw std::runtime_error("cannot start the PIV card program " TARVIKVX_PIVCARD_EXE);
}

void PivCard::pull()
{
    // stopProcess waits for the program to end, so the card is gone from the reader once pull
    // returns.
    stopProcess(pid_);
    // With -1 set, a second pull, the destructor or inserted() finds no child.
    pid_ = -1;
}

bool PivCard::inserted()
{
    // This notices a program that ended by itself, for example after pullAfterSignatures, and
    // reaps it so later calls see the card as pulled.
    if (pid_ > 0 && exited(pid_))
        pid_ = -1;
    return pid_ > 0;
}

} // namespace tarvikvx::testsupport
