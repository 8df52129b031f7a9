/*
 * Carries out shell mode. readShellFile loads the file under the deposit limit, and
 * deliverShellFile posts the file to the helper on loopback and opens the editor on the token in
 * the answer. handOff sorts each attempt into delivered, refused or no answer: a refusal is any
 * error carrying errHelperAnswered, and the user is told about it. takeShellRequest makes that
 * attempt at once, handOffWhenHelperStarts retries it while another process takes the port, and
 * ShellDeliveryTask runs it on a thread after this process's own server starts. Only a no-answer
 * result leaves the file pending for the ordinary start-up.
 */
#include "handoff/shell.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/config.hpp"
#include "core/site.hpp"
#include "handoff/local_import.hpp"
#include "platform/fs.hpp"
#include "platform/json/lookup.hpp"
#include "platform/task.hpp"
#include "smartlog/logger.hpp"
#include "ui/desktop.hpp"

namespace tarvikvx::handoff {

using platform::Error;
using platform::Result;
using platform::Status;

// One function-local static, built on first call, so every error wrapping it refers to the same
// marker.
const Error& errShellFileSize()
{
    static const Error marker("file is empty or larger than the import limit");
    return marker;
}

const Error& errHelperAnswered()
{
    static const Error marker("helper answered");
    return marker;
}

// Shifting by 20 turns the byte limit into whole mebibytes: 32 * 1024 * 1024 >> 20 is 32.
const std::string kShellUnreadableFile =
    fmt::format("Dosya okunamadı, boş ya da {} MB'tan büyük.", kLocalImportMaxBytes >> 20);

namespace {

// Owns one descriptor and closes it when it leaves scope, so every early return in readShellFile
// closes the file; copying is deleted to rule out a double close.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const noexcept { return fd_; }

private:
    int fd_;
};

// The "token" member of the first JSON value in the answer (member names match without regard to
// case, as everywhere the helper reads JSON); empty when there is none.
std::string tokenOf(const std::string& answer)
{
    // Reading with >> parses only the first JSON value; a parse error gives an empty token.
    nlohmann::json doc;
    try {
        std::istringstream in(answer);
        in >> doc;
    } catch (const nlohmann::json::exception&) {
        return {};
    }
    std::string token;
    const Status decoded = platform::json::decodeObject(
        doc, [&](const nlohmann::json& o) { return platform::json::getString(o, "token", token); });
    // A missing, non-string or empty token all come back empty, which the caller treats as no
    // token.
    return decoded ? token : std::string{};
}

enum class HandOff { delivered, refused, noAnswer };

// The file is passed by view, not moved, so after a no-answer result the pending file is still
// whole for the next attempt.
HandOff handOff(int port, const PendingShellFile& pending, const ShellOps& ops)
{
    const Status delivered = deliverShellFile(port, pending.intent, pending.file.name, pending.file.data, ops);
    if (delivered)
        return HandOff::delivered;
    // Anything that did not carry the marker is a transport failure and counts as no answer.
    if (platform::errors::is(delivered.error(), errHelperAnswered())) {
        ops.shellNotify(kShellNoticeTitle, kShellHandOffFailed);
        return HandOff::refused;
    }
    return HandOff::noAnswer;
}

} // namespace

// The real implementations; a notification's own result is discarded.
ShellOps defaultShellOps()
{
    ShellOps ops;
    ops.shellNotify = [](std::string_view title, std::string_view message) { (void)ui::Notify(title, message); };
    ops.openBrowser = [](std::string_view address) { return ui::OpenURL(address); };
    ops.shellClient = platform::http::fetch;
    ops.editorURL = [](std::string_view token) { return site().editorImportURL(token); };
    ops.configuredPort = configuredPort;
    ops.sleep = platform::sleepFor;
    return ops;
}

Result<ShellFile> readShellFile(const std::filesystem::path& path)
{
    // Without O_NONBLOCK a FIFO would hold the open until a writer came, and the user would never
    // hear of the file; the type is looked at before a single byte is read.
    const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (fd.get() < 0)
        return platform::fail(platform::fs::sysError("open", path, errno));
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0)
        return platform::fail(platform::fs::sysError("stat", path, errno));
    // A directory is reported as a read error with EISDIR rather than as a size error.
    if (S_ISDIR(st.st_mode))
        return platform::fail(platform::fs::sysError("read", path, EISDIR));
    // A device, a FIFO or a socket has no size to check against the limit (/dev/zero never ends).
    if (!S_ISREG(st.st_mode))
        return platform::fail(Error::wrap(path.string() + ": not a regular file", errShellFileSize()));
    // A size of 0 or more than 32 MiB is refused before any byte is read.
    if (st.st_size <= 0 || static_cast<std::uint64_t>(st.st_size) > kLocalImportMaxBytes)
        return platform::fail(errShellFileSize());

    // Read to the end with the limit in force, should the file change while it is read.
    ShellFile file;
    // One byte more than the stated size: if that byte fills, the file grew and the loop grows the
    // buffer.
    file.data.resize(static_cast<std::size_t>(st.st_size) + 1);
    std::size_t have = 0;
    for (;;) {
        if (have == file.data.size()) {
            // Reading limit + 1 bytes proves the file too large, so the loop stops there instead
            // of growing further.
            if (have > kLocalImportMaxBytes)
                return platform::fail(errShellFileSize());
            // Doubling capped at limit + 1. Example: a stated size of 10 gives 11 bytes; if they
            // fill, the buffer grows to 22.
            file.data.resize(std::min<std::size_t>(have * 2, kLocalImportMaxBytes + 1));
        }
        const ssize_t n = ::read(fd.get(), file.data.data() + have, file.data.size() - have);
        if (n < 0) {
            // A read interrupted by a signal is simply repeated.
            if (errno == EINTR)
                continue;
            return platform::fail(platform::fs::sysError("read", path, errno));
        }
        if (n == 0)
            break;
        have += static_cast<std::size_t>(n);
    }
    // Also catches a file that shrank to nothing after fstat.
    if (have == 0 || have > kLocalImportMaxBytes)
        return platform::fail(errShellFileSize());
    file.data.resize(have);
    file.name = path.filename().string();
    return file;
}

Status deliverShellFile(int port, std::string_view intent, std::string_view name, std::string_view data,
                        const ShellOps& ops, std::stop_token stop)
{
    platform::http::ClientRequest req;
    req.method = "POST";
    // Form-encoded, keys in sorted order.
    req.url = fmt::format("http://127.0.0.1:{}/api/local-import?intent={}&name={}", port, queryEscape(intent),
                          queryEscape(name));
    // No Origin: the helper takes deposits only from programs on this computer, never from a page.
    req.headers = {{"Content-Type", "application/octet-stream"}};
    // The body is the raw bytes, sent as they are.
    req.body = data;
    req.timeout = kShellClientTimeout;
    req.maxBodyBytes = kShellAnswerMaxBytes;
    req.direct = true;
    // The stop token lets ShellDeliveryTask::stop abandon a request in progress.
    req.stop = std::move(stop);
    // The client may connect only to an address that isLoopbackHTTP accepts for this port.
    req.allowed = [port](const platform::http::Address& a) { return platform::http::isLoopbackHTTP(a, port); };

    const Result<platform::http::ClientResponse> answer = ops.shellClient(req);
    // A transport failure is returned without the marker, which handOff reads as no answer.
    if (!answer)
        return platform::fail(answer.error());
    // Any status other than 200 counts as a refusal from a helper that answered.
    if (answer->status != 200)
        return platform::fail(Error::withCause(
            fmt::format("{} with status {}", errHelperAnswered().text(), answer->status), errHelperAnswered()));
    const std::string token = tokenOf(answer->body);
    if (token.empty())
        return platform::fail(Error::withCause(errHelperAnswered().text() + " without a token", errHelperAnswered()));
    // The file is already deposited here, so a browser failure is also marked and the file is not
    // carried to another helper.
    if (const Status opened = ops.openBrowser(ops.editorURL(token)); !opened)
        return platform::fail(
            Error::withCause(errHelperAnswered().text() + " but the browser did not open: " + opened.error().text(),
                             errHelperAnswered()));
    return platform::ok();
}

ShellOutcome handOffShellFile(int port, std::string intent, ShellFile file, const ShellOps& ops)
{
    PendingShellFile pending{std::move(intent), std::move(file)};
    // Delivered or refused: done, with nothing left pending.
    if (handOff(port, pending, ops) != HandOff::noAnswer)
        return {std::nullopt, true};
    return {std::move(pending), false};
}

ShellOutcome takeShellRequest(std::span<const std::string> args, const ShellOps& ops)
{
    // Anything but exactly three arguments of this form gives the default outcome: not done and
    // nothing pending.
    if (args.size() != 3 || args[0] != "--shell" || !isLocalImportIntent(args[1]))
        return {};
    Result<ShellFile> file = readShellFile(args[2]);
    // An unreadable file ends the request after a notice; nothing is carried into the start-up.
    if (!file) {
        ops.shellNotify(kShellNoticeTitle, kShellUnreadableFile);
        return {std::nullopt, true};
    }
    // The port is read from the configuration each time a request is taken.
    return handOffShellFile(ops.configuredPort(), args[1], std::move(*file), ops);
}

bool handOffWhenHelperStarts(const PendingShellFile& pending, int port, const ShellOps& ops)
{
    // Each attempt waits first: 10 attempts of 500 ms give about 5 s of waiting, plus the time of
    // each request.
    for (int attempt = 0; attempt < kShellHandOffAttempts; ++attempt) {
        (void)ops.sleep(shellHandOffRetryDelay, {});
        if (handOff(port, pending, ops) != HandOff::noAnswer)
            return true;
    }
    return false;
}

void deliverShellFileAfterStart(int port, const PendingShellFile& pending, const ShellOps& ops, std::stop_token stop)
{
    const Status delivered = deliverShellFile(port, pending.intent, pending.file.name, pending.file.data, ops, stop);
    if (delivered)
        return;
    // No log entry and no notice when the stop came from shutdown.
    if (stop.stop_requested() || platform::http::transfersStopped())
        return; // the helper is shutting down; nobody is left to open the editor for
    smartlog::logger().Warning("ui", "Sağ tık menüsünden gelen dosya açılamadı", delivered.error().text());
    ops.shellNotify(kShellNoticeTitle, kShellSelfDeliveryFailed);
}

ShellDeliveryTask::ShellDeliveryTask(int port, PendingShellFile pending, ShellOps ops)
    : port_(port), pending_(std::move(pending)), ops_(std::move(ops))
{}

// Stopping in the destructor joins the thread before the members its lambda reads through this are
// destroyed.
ShellDeliveryTask::~ShellDeliveryTask() { stop(); }

void ShellDeliveryTask::start()
{
    // A second start while the thread is held does nothing; after stop has joined it, start can
    // run again.
    if (task_.joinable())
        return;
    task_ = std::jthread([this](std::stop_token stop) {
        // Catching here keeps an exception from leaving the thread function, which would end the
        // process.
        try {
            deliverShellFileAfterStart(port_, pending_, ops_, stop);
        } catch (const std::exception& e) {
            smartlog::logger().Warning("ui", "Sağ tık menüsünden gelen dosya açılamadı", e.what());
        }
    });
}

void ShellDeliveryTask::stop()
{
    if (!task_.joinable())
        return;
    // The stop is requested before joining so the request sees its token and ends early instead of
    // running out its time limit.
    task_.request_stop();
    task_.join();
}

} // namespace tarvikvx::handoff
