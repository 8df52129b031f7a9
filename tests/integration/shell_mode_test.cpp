// Shell mode of the real executable: "--shell INTENT FILE" as the file manager starts it, with a
// recording xdg-open first on PATH and a recording notification service on a private session bus.

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "api/api_local_import.hpp"
#include "notification_recorder.hpp"
#include "platform/http/response.hpp"
#include "platform/http/server.hpp"
#include "support/helper_process.hpp"
#include "support/http_client.hpp"
#include "support/temp_dir.hpp"
#include "support/text_search.hpp"

namespace tarvikvx {
namespace {

namespace fs = std::filesystem;
namespace http = platform::http;
using namespace std::chrono_literals;
using testsupport::HelperOptions;
using testsupport::HelperProcess;
using testsupport::httpRequest;

// Runs the real executable in shell mode and checks where the file ends up: with a helper that is
// already running, with the process itself once it has started its own server, or nowhere, with a
// desktop notice instead. Each run gets a Desktop whose PATH puts a recording xdg-open first and
// whose bus carries a notification recorder; the test reads both after the process exits.
// startShell does not wait for health, because a process that hands off exits without ever
// listening. The token in the opened editor address is then redeemed over HTTP, or from a store
// the test owns, to prove the file arrived intact and only once. kLimit is 32 MiB (33,554,432
// bytes): a file of exactly that size is delivered, and one byte more is reported as unreadable.
constexpr std::uint64_t kLimit = 32ull * 1024 * 1024;
const std::string kTitle = "Dosya açılamadı";
const std::string kUnreadable = "Dosya okunamadı, boş ya da 32 MB'tan büyük.";
const std::string kRefused = "Dosya editöre gönderilemedi.";
const std::string kNotStarted = "Tarvi KVX Helper başlatılamadı.";
// A regular expression, not a literal address: the dots and the question mark are escaped so they
// match literally, and capture group 1 is the 64 lowercase hex digit token that waitForToken
// returns.
const std::string kEditorURL = "https://tarvikvx\\.example/editor\\?localImportToken=([0-9a-f]{64})";

// An xdg-open that only writes down its arguments, one call per line, and the notification service.
class Desktop {
public:
    // Each Desktop has its own temporary directory, so the calls recorded in one run never mix
    // with another's. The generated script appends to "<tool>.calls" in that directory. It ends
    // every argument with the 0x1F separator byte (octal 037) and every call with a newline, so
    // arguments that contain spaces or non-ASCII letters come back whole.
    Desktop()
    {
        // A failure here is recorded but construction goes on, so later checks on notices fail as
        // well and are reported.
        EXPECT_TRUE(notifications_.ready()) << "the private session bus with the notification recorder did not start";
        fs::create_directories(bin());
        for (const char* tool : {"xdg-open"}) {
            const fs::path script = bin() / tool;
            std::ofstream(script)
                << "#!/bin/sh\n{ for a in \"$@\"; do printf '%s\\037' \"$a\"; done; printf '\\n'; } >> '"
                << (dir_.path() / (std::string(tool) + ".calls")).string() << "'\n";
            // Owner read, write and execute; without the execute bit the script would not be found
            // as a command on PATH.
            fs::permissions(script, fs::perms::owner_all);
        }
    }

    // PATH with the recorder first, and the recording notification service's bus.
    std::vector<std::pair<std::string, std::string>> environment() const
    {
        // If PATH is unset, falls back to /usr/bin:/bin, so the system tools are still reachable
        // behind the recorder directory.
        const char* path = std::getenv("PATH");
        return {{"PATH", bin().string() + ":" + (path != nullptr ? path : "/usr/bin:/bin")},
                notifications_.busVariable()};
    }

    // Returns one vector per recorded call. Each line is cut at every 0x1F byte; because each
    // argument is followed by a separator, the empty text after the last one is never pushed. For
    // example "a\x1fb c\x1f" gives {"a", "b c"}, and a call with no arguments gives an empty
    // vector.
    std::vector<std::vector<std::string>> calls(const char* tool) const
    {
        std::vector<std::vector<std::string>> out;
        std::istringstream lines(testsupport::readText(dir_.path() / (std::string(tool) + ".calls")));
        for (std::string line; std::getline(lines, line);) {
            std::vector<std::string> args;
            std::size_t at = 0;
            for (std::size_t end; (end = line.find('\x1f', at)) != std::string::npos; at = end + 1)
                args.push_back(line.substr(at, end - at));
            out.push_back(std::move(args));
        }
        return out;
    }
    // Notifications of shell mode (title and message; other notices are left out).
    std::vector<std::string> shellNotices() const
    {
        std::vector<std::string> out;
        // The application-name check covers every received notice, including those dropped by the
        // title filter below.
        for (const testsupport::ReceivedNotification& n : notifications_.received()) {
            EXPECT_EQ(n.appName, "Tarvi KVX Helper");
            if (n.summary == kTitle)
                out.push_back(n.body);
        }
        return out;
    }
    // Keeps only the first argument of each xdg-open call; a call without arguments adds an empty
    // string, so the size still equals the number of calls.
    std::vector<std::string> opened() const
    {
        std::vector<std::string> out;
        for (const auto& call : calls("xdg-open"))
            out.push_back(call.empty() ? std::string{} : call[0]);
        return out;
    }
    // The token of the only editor address opened so far, once there is one (waits for it).
    std::string waitForToken(std::chrono::milliseconds timeout = 30s) const
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const std::vector<std::string> o = opened();
            if (const auto m = o.size() == 1 ? testsupport::matchWhole(o[0], kEditorURL) : std::nullopt)
                return (*m)[1];
            if (!o.empty() || std::chrono::steady_clock::now() >= deadline)
                return {};
            std::this_thread::sleep_for(20ms);
        }
    }

private:
    // The directory that holds the recording scripts; environment() puts it first on PATH.
    fs::path bin() const { return dir_.path() / "bin"; }
    testsupport::TempDir dir_;
    testsupport::NotificationRecorder notifications_;
};

// JSON settings that give only the port; port 4000, for example, gives a Port value of 4000.
std::string settingsFor(int port) { return R"({"TarviKvxService":{"Port":)" + std::to_string(port) + "}}"; }

// A shell-mode process on the port; not waited for.
HelperProcess startShell(const Desktop& d, const std::string& settings, std::vector<std::string> args)
{
    HelperOptions o;
    o.appsettings = settings;
    o.args = std::move(args);
    o.env = d.environment();
    o.waitHealthy = false;
    return HelperProcess::start(std::move(o));
}

// Starts an ordinary helper, without shell arguments, with the Desktop's PATH and bus, on a free
// port unless settings are given.
HelperProcess startHelper(const Desktop& d, const std::string& settings = testsupport::kSettingsOnFreePort)
{
    HelperOptions o;
    o.appsettings = settings;
    o.env = d.environment();
    return HelperProcess::start(std::move(o));
}

// Fills the buffer with varied bytes, zero and high bytes included, so that a truncated or
// re-encoded transfer fails the byte comparison. The product is shifted right by 24, and the char
// cast keeps bits 24–31. For i = 1, 2654435761 >> 24 is 158, so the byte is 0x9E; for i = 0 it is
// 0.
std::string patterned(std::size_t n)
{
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i * 2654435761u) >> 24);
    return s;
}

// Writes in binary mode so the bytes land unchanged; returns the path so the call can sit inside
// an initializer list.
fs::path writeFile(const fs::path& p, const std::string& content)
{
    std::ofstream(p, std::ios::binary) << content;
    return p;
}

// Each case starts a separate shell process against the one running helper. The expected header is
// the name as percent-encoded UTF-8: a space becomes %20 and "ö" becomes %C3%B6. The second case
// sends a file of exactly kLimit bytes.
TEST(ShellMode, ARunningHelperTakesTheFileAndTheEditorFetchesItOnce)
{
    const Desktop desktop;
    HelperProcess helper = startHelper(desktop);
    const testsupport::TempDir files;

    struct Case {
        std::string name;
        std::string intent;
        std::string content;
        std::string header;
    } cases[] = {
        {"Yeni sözleşme.kvx", "open", "<kvx>içerik</kvx>", "Yeni%20s%C3%B6zle%C5%9Fme.kvx"},
        {"sınırda.kvx", "verify", patterned(kLimit), "s%C4%B1n%C4%B1rda.kvx"},
    };
    for (const Case& c : cases) {
        const fs::path file = writeFile(files.path() / c.name, c.content);
        // A fresh Desktop per case, so each case sees only its own xdg-open calls and notices.
        Desktop shellDesktop;
        HelperProcess shell =
            startShell(shellDesktop, settingsFor(helper.port()), {"--shell", c.intent, file.string()});
        EXPECT_EQ(shell.waitExit(60s), 0) << c.name << "\n" << shell.stderrText();
        // The shell process never became a helper: it wrote no log.
        EXPECT_FALSE(fs::exists(shell.logPath())) << c.name;
        EXPECT_TRUE(shellDesktop.shellNotices().empty()) << c.name;

        const std::string token = shellDesktop.waitForToken();
        ASSERT_EQ(token.size(), 64u) << c.name << ": " << ::testing::PrintToString(shellDesktop.opened());
        const auto got = httpRequest(helper.port(), "GET", "/api/local-import/" + token);
        EXPECT_EQ(got.status, 200) << c.name;
        // EXPECT_TRUE on == rather than EXPECT_EQ, so a mismatch on the 32 MiB case prints only
        // the size and not the whole body.
        EXPECT_TRUE(got.body == c.content) << c.name << ": " << got.body.size() << " bytes";
        EXPECT_EQ(got.header("X-Tarvikvx-Intent"), c.intent);
        EXPECT_EQ(got.header("X-Tarvikvx-File-Name"), c.header);
        // The same token asked for a second time answers 404, so a token can be redeemed only
        // once.
        EXPECT_EQ(httpRequest(helper.port(), "GET", "/api/local-import/" + token).status, 404) << c.name;
    }
    EXPECT_EQ(helper.stop(), 0);
}

// Nothing listens on the chosen free port, so the hand-off fails, the process starts its own
// server and deposits the file with itself.
TEST(ShellMode, WithNothingListeningTheProcessBecomesTheHelperAndDeliversToItself)
{
    const Desktop desktop;
    const testsupport::TempDir files;
    const fs::path file = writeFile(files.path() / "taşınan dosya.kvx", "<kvx>taşındı</kvx>");
    HelperOptions o;
    o.appsettings = testsupport::kSettingsOnFreePort;
    o.args = {"--shell", "sign", file.string()};
    o.env = desktop.environment();
    HelperProcess h = HelperProcess::start(std::move(o)); // waits until it listens

    const std::string token = desktop.waitForToken();
    ASSERT_EQ(token.size(), 64u) << ::testing::PrintToString(desktop.opened()) << h.logText();
    const auto got = httpRequest(h.port(), "GET", "/api/local-import/" + token);
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, "<kvx>taşındı</kvx>");
    EXPECT_EQ(got.header("X-Tarvikvx-Intent"), "sign");
    EXPECT_EQ(got.header("X-Tarvikvx-File-Name"), "ta%C5%9F%C4%B1nan%20dosya.kvx");
    EXPECT_TRUE(desktop.shellNotices().empty());
    EXPECT_EQ(h.stop(), 0);
    // Read after stop, so the whole log has been written.
    EXPECT_NE(h.logText().find("Tarvi KVX Helper başladı"), std::string::npos);
}

// Each bad file must yield exactly one kUnreadable notice, exit status 0, no opened address, no
// log and nothing listening. The list covers a missing file, an empty file, kLimit + 1 bytes, a
// FIFO with no writer, the endless /dev/zero device and a symlink to it. The port comes from
// freePort and the test never binds it, so an answer there could only come from a helper this
// process started.
TEST(ShellMode, UnreadableFilesAreReportedAndStartNoHelper)
{
    const testsupport::TempDir files;
    const int port = testsupport::freePort();
    // A FIFO without a writer held the process in open() for ever, with no notice and no helper.
    const fs::path fifo = files.path() / "fifo.kvx";
    // Owner-only permissions; no writer ever opens the FIFO.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", files.path() / "zero.kvx");
    const std::vector<fs::path> bad = {
        files.path() / "yok.kvx",
        writeFile(files.path() / "bos.kvx", ""),
        writeFile(files.path() / "buyuk.kvx", std::string(kLimit + 1, 'x')),
        fifo,
        "/dev/zero",
        files.path() / "zero.kvx",
    };
    for (const fs::path& file : bad) {
        const Desktop desktop;
        HelperProcess shell = startShell(desktop, settingsFor(port), {"--shell", "open", file.string()});
        EXPECT_EQ(shell.waitExit(30s), 0) << file;
        EXPECT_EQ(desktop.shellNotices(), std::vector<std::string>{kUnreadable}) << file;
        EXPECT_TRUE(desktop.opened().empty()) << file;
        EXPECT_FALSE(fs::exists(shell.logPath())) << file;
        // Status 0 here means no HTTP answer arrived within the 2 s timeout.
        EXPECT_EQ(httpRequest(port, "GET", "/api/health", {}, {}, 2s).status, 0) << file;
    }
}

// A server of the test's own on a port: a stand-in for a helper that answers as told.
class StandIn {
public:
    // If the bind fails, the error text is kept and server_ stays null, so listening() reports
    // false and no thread is started.
    StandIn(int port, http::Handler handler)
    {
        auto listener = http::Listener::bind("127.0.0.1", static_cast<std::uint16_t>(port));
        if (!listener) {
            error_ = listener.error().text();
            return;
        }
        server_ = std::make_unique<http::Server>(std::move(*listener), std::move(handler));
        // server_ is assigned before the thread starts, so the lambda always finds it set.
        serving_ = std::thread([this] { (void)server_->serve(); });
    }
    // Shuts the server down with a 5 s bound and then joins. The join runs only when server_ is
    // set, because only then was the thread started.
    ~StandIn()
    {
        if (server_) {
            (void)server_->shutdown(5s);
            serving_.join();
        }
    }
    bool listening() const { return server_ != nullptr; }
    const std::string& error() const { return error_; }

private:
    std::string error_;
    std::unique_ptr<http::Server> server_;
    std::thread serving_;
};

// The handler counts requests and records the target and the Origin header under the mutex, then
// always answers 500. The shell must deposit exactly once, with no retry, report kRefused, open
// nothing and not become a helper.
TEST(ShellMode, AHelperThatRefusesTheDepositIsReportedAndNoSecondHelperStarts)
{
    const Desktop desktop;
    const testsupport::TempDir files;
    const fs::path file = writeFile(files.path() / "a.kvx", "<kvx/>");
    const int port = testsupport::freePort();
    std::atomic<int> deposits{0};
    std::mutex mu;
    // seenOrigin starts as "unset", so the check that it is empty can tell a missing header apart
    // from a handler that never ran.
    std::string seenTarget, seenOrigin = "unset";
    const StandIn standIn(port, [&](http::ResponseWriter& w, http::Request& r) {
        ++deposits;
        {
            const std::lock_guard lock(mu);
            seenTarget = r.target;
            seenOrigin = std::string(r.headers.get("Origin"));
        }
        http::writeErrorBody(w, 500, {{"code", "unknown"}, {"message", "x"}});
    });
    ASSERT_TRUE(standIn.listening());

    HelperProcess shell = startShell(desktop, settingsFor(port), {"--shell", "open", file.string()});
    EXPECT_EQ(shell.waitExit(30s), 0);
    EXPECT_EQ(desktop.shellNotices(), std::vector<std::string>{kRefused});
    EXPECT_TRUE(desktop.opened().empty());
    EXPECT_FALSE(fs::exists(shell.logPath()));
    EXPECT_EQ(deposits.load(), 1);
    // The handler wrote these strings on the server thread; taking the lock makes those writes
    // visible here.
    const std::lock_guard lock(mu);
    EXPECT_EQ(seenTarget, "/api/local-import?intent=open&name=a.kvx");
    EXPECT_EQ(seenOrigin, "");
}

// A port that is taken (a bind fails) but refuses connections: bound, never listening.
class TakenPort {
public:
    TakenPort()
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); // not inherited by the helpers started here
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            socklen_t len = sizeof a;
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
            port_ = ntohs(a.sin_port);
        }
    }
    ~TakenPort() { release(); }
    // Closes the socket and frees the port. Setting fd_ to -1 makes a second call, such as the one
    // from the destructor, do nothing.
    void release()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

// Checks the log before checking whether the process is running, so a line written just before
// exit still counts. An exited process returns false at once instead of using up the whole
// timeout.
bool waitForLog(HelperProcess& h, std::string_view text, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (h.logText().find(text) != std::string::npos)
            return true;
        if (!h.running())
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// The order matters. The shell's hand-off is refused, it tries to start its own server and cannot
// bind, and only then is the port freed and a StandIn with the real LocalImportHandler bound to
// it. The shell, still retrying, must deliver to that server and exit 0.
TEST(ShellMode, WhenAnotherHelperTakesThePortFirstTheFileGoesToThatOne)
{
    const Desktop desktop;
    const testsupport::TempDir files;
    const fs::path file = writeFile(files.path() / "geç gelen.kvx", "<kvx>geç</kvx>");
    TakenPort taken;
    ASSERT_GT(taken.port(), 0);

    HelperProcess shell = startShell(desktop, settingsFor(taken.port()), {"--shell", "open", file.string()});
    // Nobody answered the hand-off, so the process went on to start, and its server could not bind.
    ASSERT_TRUE(waitForLog(shell, "HTTP sunucu başlatılamadı", 30s)) << shell.logText() << shell.stderrText();

    // Now a helper appears on that port while the process keeps trying.
    taken.release();
    auto store = std::make_shared<handoff::LocalImportStore>();
    // The store is shared with the handler, so the test takes the import straight from it without
    // an HTTP redeem.
    const StandIn helper(taken.port(), LocalImportHandler(store));
    ASSERT_TRUE(helper.listening()) << helper.error();

    EXPECT_EQ(shell.waitExit(30s), 0) << shell.logText();
    const std::string token = desktop.waitForToken();
    ASSERT_EQ(token.size(), 64u) << ::testing::PrintToString(desktop.opened());
    const std::optional<handoff::LocalImport> got = store->take(token);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->data, "<kvx>geç</kvx>");
    EXPECT_EQ(got->name, "geç gelen.kvx");
    EXPECT_TRUE(desktop.shellNotices().empty());
}

// The port stays bound but not listening for the whole run: the hand-off is refused and the start
// cannot bind, which gives status 1 and a kNotStarted notice.
TEST(ShellMode, WhenNoHelperCanBeReachedOrStartedTheUserIsToldAndTheStatusIsOne)
{
    const Desktop desktop;
    const testsupport::TempDir files;
    const fs::path file = writeFile(files.path() / "a.kvx", "<kvx/>");
    const TakenPort taken;
    ASSERT_GT(taken.port(), 0);

    HelperProcess shell = startShell(desktop, settingsFor(taken.port()), {"--shell", "open", file.string()});
    EXPECT_EQ(shell.waitExit(60s), 1) << shell.logText();
    EXPECT_EQ(desktop.shellNotices(), std::vector<std::string>{kNotStarted});
    EXPECT_TRUE(desktop.opened().empty());
    EXPECT_NE(shell.logText().find("HTTP sunucu başlatılamadı"), std::string::npos);
}

// "{" cannot be parsed as JSON. In the first block, the deposit reaching a server on 31443 shows
// that this port is used, and its 503 answer leads to kRefused. Only requests to /api/local-import
// are counted, so other paths the shell may try do not affect the single-deposit check.
TEST(ShellMode, AnUnreadableConfigurationMeansPort31443AndAFailedStartIsReported)
{
    const Desktop desktop;
    const testsupport::TempDir files;
    const fs::path file = writeFile(files.path() / "a.kvx", "<kvx/>");
    {
        std::atomic<int> deposits{0};
        const StandIn standIn(31443, [&](http::ResponseWriter& w, http::Request& r) {
            if (r.path == "/api/local-import")
                ++deposits;
            http::writePlainError(w, 503, "busy");
        });
        // Binding 31443 fails when something else already holds it; the test is skipped instead of
        // run against that process.
        if (!standIn.listening())
            GTEST_SKIP() << "port 31443 is in use on this machine";
        HelperProcess shell = startShell(desktop, "{", {"--shell", "open", file.string()});
        EXPECT_EQ(shell.waitExit(30s), 0);
        EXPECT_EQ(deposits.load(), 1);
        EXPECT_EQ(desktop.shellNotices(), std::vector<std::string>{kRefused});
    }
    // Nothing on 31443 now: the file is carried into a start that fails on the configuration.
    const Desktop second;
    // The StandIn was destroyed at the end of the block, so nothing answers now, and the start
    // fails on the same unreadable settings.
    HelperProcess shell = startShell(second, "{", {"--shell", "open", file.string()});
    const std::optional<int> status = shell.waitExit(30s);
    if (status == 0 && !second.opened().empty())
        GTEST_SKIP() << "another helper took port 31443 meanwhile and received the file";
    EXPECT_EQ(status, 1);
    EXPECT_EQ(second.shellNotices(), std::vector<std::string>{kNotStarted});
    EXPECT_NE(shell.logText().find("Yapılandırma dosyası okunamadı"), std::string::npos);
}

// Neither argument list is a shell request: the first has no file, and the second has a
// capitalized intent, which is not matched. Each starts an ordinary helper that must stop with
// status 0. The file in the second list does not exist, yet no kUnreadable notice appears, which
// shows it was never read.
TEST(ShellMode, ArgumentsThatAreNotAShellRequestStartAnOrdinaryHelper)
{
    const Desktop desktop;
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--shell", "open"},
                                                 std::vector<std::string>{"--shell", "Open", "/nonexistent.kvx"}}) {
        HelperOptions o;
        o.appsettings = testsupport::kSettingsOnFreePort;
        o.args = args;
        o.env = desktop.environment();
        HelperProcess h = HelperProcess::start(std::move(o));
        EXPECT_EQ(h.stop(), 0);
    }
    EXPECT_TRUE(desktop.shellNotices().empty());
    EXPECT_TRUE(desktop.opened().empty());
}

} // namespace
} // namespace tarvikvx
