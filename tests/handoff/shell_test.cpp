// Shell mode's logic over replaced operations: no desktop, no network.

#include "handoff/shell.hpp"

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "handoff/local_import.hpp"
#include "smartlog/logger.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace tarvikvx::handoff {
namespace {

namespace fs = std::filesystem;
namespace http = platform::http;
using namespace std::chrono_literals;
using platform::Result;

// What a request looked like when it reached the fake client (the body is copied: the original
// is only referenced).
struct SentRequest {
    // Filled field by field from the ClientRequest inside shellClient, so a test can inspect every
    // request after the code under test has returned.
    std::string method, url, body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::chrono::milliseconds timeout{};
    // The response size cap the caller asked for. The failure test's fake helper cuts its body to
    // this many bytes and sets truncated when the body was longer.
    std::size_t maxBodyBytes = 0;
    bool direct = false;
    // The request's address filter is kept, so a test can call it later to see which parsed
    // addresses it admits.
    std::function<bool(const http::Address&)> allowed;
};

// Builds a successful transport result with only status and body set. A 500 is still a transport
// success here, so the code under test must judge the status itself.
Result<http::ClientResponse> answer(int status, std::string body)
{
    http::ClientResponse r;
    r.status = status;
    r.body = std::move(body);
    return r;
}

// A transport failure, as when nothing listens on the port. The tests use it to stand for "no
// helper", which takes the pending/no-answer path rather than the answered-failure path.
Result<http::ClientResponse> refused()
{
    return platform::fail("Post \"http://127.0.0.1:31443/api/local-import\": Couldn't connect to server");
}

// The desktop, the helper on the port and the clock, recorded.
struct Fakes {
    // Guards every recorded vector, because ShellDeliveryTask calls these hooks from its own
    // thread while the test reads through noticesNow and openedNow.
    std::mutex mu;
    std::vector<std::pair<std::string, std::string>> notices;
    std::vector<std::string> opened;
    std::vector<SentRequest> sent;
    std::vector<std::chrono::milliseconds> sleeps;
    bool browserFails = false;
    // Returned by configuredPort. The deposit test sets it to 40123 and expects that port in the
    // URL.
    int port = 31443;
    // The helper's answer to the n-th request (from 0).
    std::function<Result<http::ClientResponse>(int n, const http::ClientRequest&)> helper =
        [](int, const http::ClientRequest&) { return refused(); };

    // Every hook captures this, so the Fakes object must outlive any use of the returned ops,
    // including a running ShellDeliveryTask.
    ShellOps ops()
    {
        ShellOps o;
        o.shellNotify = [this](std::string_view t, std::string_view m) {
            const std::lock_guard lock(mu);
            notices.emplace_back(t, m);
        };
        o.openBrowser = [this](std::string_view a) -> platform::Status {
            const std::lock_guard lock(mu);
            opened.emplace_back(a);
            if (browserFails)
                return platform::fail("xdg-open: not found");
            return platform::ok();
        };
        o.shellClient = [this](const http::ClientRequest& r) {
            // n is read under the lock before the push, so it is the request's index from 0. The
            // helper is then called outside the lock, so a helper that blocks does not hold mu and
            // stall noticesNow.
            int n = 0;
            {
                const std::lock_guard lock(mu);
                n = static_cast<int>(sent.size());
                sent.push_back(
                    {r.method, r.url, std::string(r.body), r.headers, r.timeout, r.maxBodyBytes, r.direct, r.allowed});
            }
            return helper(n, r);
        };
        o.editorURL = [](std::string_view token) {
            return "https://site.test/editor?localImportToken=" + std::string(token);
        };
        o.configuredPort = [this] { return port; };
        // Records the duration and returns true at once, ignoring the stop token. Retry loops
        // therefore take no real time, and their delays can be checked afterwards.
        o.sleep = [this](std::chrono::milliseconds d, std::stop_token) {
            const std::lock_guard lock(mu);
            sleeps.push_back(d);
            return true;
        };
        return o;
    }
    // Returns a copy taken under the lock, for reading while the delivery thread may still be
    // recording.
    std::vector<std::pair<std::string, std::string>> noticesNow()
    {
        const std::lock_guard lock(mu);
        return notices;
    }
    std::vector<std::string> openedNow()
    {
        const std::lock_guard lock(mu);
        return opened;
    }
};

// The pair of title and message expected when the file cannot be read. The next constant is the
// pair expected when a helper answered but the hand-off still failed. Keeping them apart lets the
// tests tell the two paths from each other.
const std::pair<std::string, std::string> unreadable{"Dosya açılamadı", "Dosya okunamadı, boş ya da 32 MB'tan büyük."};
const std::pair<std::string, std::string> handOffFailed{"Dosya açılamadı", "Dosya editöre gönderilemedi."};

class ShellFiles : public ::testing::Test {
protected:
    // The temporary ofstream is destroyed at the end of the statement, so the file is flushed and
    // closed before the path is returned. An existing file of that name is overwritten.
    fs::path write(const std::string& name, const std::string& content)
    {
        const fs::path p = dir_.path() / name;
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }
    fs::path dir() const { return dir_.path(); }

private:
    testsupport::TempDir dir_;
};

// Each vector must be declined outright: neither done nor pending, with nothing sent and nothing
// shown. This shows the intent is matched case-sensitively, unknown or empty intents and extra
// arguments are refused, and --shell must come first, spelled exactly.
TEST_F(ShellFiles, OnlyExactlyShellAKnownIntentAndAPathAreAShellRequest)
{
    const std::string file = write("belge.kvx", "<kvx/>").string();
    const std::vector<std::vector<std::string>> notShell = {
        {},
        {"--shell"},
        {"--shell", "open"},
        {"--shell", "Open", file},
        {"--shell", "OPEN", file},
        {"--shell", "view", file},
        {"--shell", "", file},
        {"--shell", "open", file, "extra"},
        {"--apply-update", "open", file},
        {"open", "--shell", file},
        {"-shell", "open", file},
    };
    // A fresh Fakes for each case, so recordings from one case cannot affect another.
    for (const auto& args : notShell) {
        Fakes f;
        const ShellOutcome out = takeShellRequest(args, f.ops());
        EXPECT_FALSE(out.done) << ::testing::PrintToString(args);
        EXPECT_FALSE(out.pending) << ::testing::PrintToString(args);
        EXPECT_TRUE(f.sent.empty()) << ::testing::PrintToString(args);
        EXPECT_TRUE(f.notices.empty()) << ::testing::PrintToString(args);
    }
}

TEST_F(ShellFiles, MissingEmptyOrTooLargeFilesAreReportedAndHandled)
{
    // A FIFO without a writer held the open for ever; /dev/zero has no size and never ends.
    const fs::path fifo = dir() / "fifo.kvx";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_symlink(fifo, dir() / "fifo-link.kvx");
    fs::create_symlink("/dev/zero", dir() / "zero.kvx");
    // The cases are a missing file, an empty file, one byte over the limit, a directory, a FIFO, a
    // symlink to it, /dev/zero and a symlink to that. Each must end the request with the
    // unreadable notice before any request is sent.
    const std::vector<fs::path> bad = {
        dir() / "yok.kvx",
        write("bos.kvx", ""),
        write("buyuk.kvx", std::string(kLocalImportMaxBytes + 1, 'x')),
        dir(),
        fifo,
        dir() / "fifo-link.kvx",
        "/dev/zero",
        dir() / "zero.kvx",
    };
    for (const fs::path& path : bad) {
        Fakes f;
        const ShellOutcome out = takeShellRequest(std::vector<std::string>{"--shell", "open", path.string()}, f.ops());
        EXPECT_TRUE(out.done) << path;
        EXPECT_FALSE(out.pending) << path;
        EXPECT_TRUE(f.sent.empty()) << path;
        EXPECT_EQ(f.notices, (std::vector{unreadable})) << path;
    }
}

TEST_F(ShellFiles, ReadShellFileTakesUpToTheLimitAndNamesTheFileByItsLastElement)
{
    // Exactly kLocalImportMaxBytes of zeros, with byte i set to i % 251 every 4093 positions (for
    // example, position 4093 holds 77). A shifted or short read therefore compares unequal.
    std::string data(kLocalImportMaxBytes, '\0');
    for (std::size_t i = 0; i < data.size(); i += 4093)
        data[i] = static_cast<char>(i % 251);
    // The name has a space and non-ASCII letters. It must come back as the last path element, byte
    // for byte.
    const fs::path p = write("sınır dosyası.kvx", data);
    const Result<ShellFile> f = readShellFile(p);
    ASSERT_TRUE(f) << f.error().text();
    EXPECT_EQ(f->name, "sınır dosyası.kvx");
    // EXPECT_TRUE on == is used so that a failure does not print two multi-megabyte strings.
    EXPECT_TRUE(f->data == data);

    // The empty file fails with errShellFileSize, while a single byte is the smallest size
    // accepted.
    const Result<ShellFile> empty = readShellFile(write("e", ""));
    ASSERT_FALSE(empty);
    EXPECT_TRUE(platform::errors::is(empty.error(), errShellFileSize()));
    const Result<ShellFile> one = readShellFile(write("o", "x"));
    ASSERT_TRUE(one);
    EXPECT_EQ(one->data, "x");
}

TEST_F(ShellFiles, TheDepositRequestIsAPlainLoopbackPostWithASortedFormQuery)
{
    Fakes f;
    f.port = 40123;
    f.helper = [](int, const http::ClientRequest&) { return answer(200, "{\"token\":\"abc\"}\n"); };
    // Checks the form encoding of the name: the space becomes +, the semicolon %3B, and ğ its two
    // UTF-8 bytes %C4%9F. In the query, intent comes before name.
    const fs::path p = write("my file;ğ.kvx", "<kvx>içerik</kvx>");
    const ShellOutcome out = takeShellRequest(std::vector<std::string>{"--shell", "sign", p.string()}, f.ops());
    EXPECT_TRUE(out.done);
    EXPECT_FALSE(out.pending);
    ASSERT_EQ(f.sent.size(), 1u);
    const SentRequest& r = f.sent[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.url, "http://127.0.0.1:40123/api/local-import?intent=sign&name=my+file%3B%C4%9F.kvx");
    EXPECT_EQ(r.headers,
              (std::vector<std::pair<std::string, std::string>>{{"Content-Type", "application/octet-stream"}}));
    EXPECT_EQ(r.body, "<kvx>içerik</kvx>");
    EXPECT_EQ(r.timeout, 10s);
    EXPECT_EQ(r.maxBodyBytes, 4096u);
    EXPECT_TRUE(r.direct);
    // Only this port on the loopback address, parsed, is admitted.
    ASSERT_TRUE(r.allowed);
    // The filter admits the request's own parsed URL but rejects the next port, another loopback
    // address and the https scheme.
    EXPECT_TRUE(r.allowed(http::parseAddress(r.url).value()));
    for (const std::string other :
         {"http://127.0.0.1:40124/api/local-import", "http://127.0.0.2:40123/api/local-import",
          "https://127.0.0.1:40123/api/local-import"})
        EXPECT_FALSE(r.allowed(http::parseAddress(other).value())) << other;
    // The token from the answer goes into editorURL and is opened once. Success shows no notice.
    EXPECT_EQ(f.opened, (std::vector<std::string>{"https://site.test/editor?localImportToken=abc"}));
    EXPECT_TRUE(f.notices.empty());
}

TEST_F(ShellFiles, EveryFailureAfterAnAnswerIsShownAndEndsTheRequest)
{
    struct Case {
        const char* what;
        int status;
        std::string body;
        bool browserFails;
        std::string error; // deliverShellFile's text
    } cases[] = {
        {"500", 500, "{\"code\":\"unknown\"}", false, "helper answered with status 500"},
        {"413", 413, "", false, "helper answered with status 413"},
        {"201 with a token", 201, "{\"token\":\"abc\"}", false, "helper answered with status 201"},
        {"no token", 200, "{}", false, "helper answered without a token"},
        {"empty token", 200, "{\"token\":\"\"}", false, "helper answered without a token"},
        {"token of another type", 200, "{\"token\":5}", false, "helper answered without a token"},
        {"not JSON", 200, "<html>", false, "helper answered without a token"},
        {"an array", 200, "[\"abc\"]", false, "helper answered without a token"},
        {"cut off past 4096 bytes", 200, "{\"pad\":\"" + std::string(5000, 'x') + "\",\"token\":\"abc\"}", false,
         "helper answered without a token"},
        {"browser", 200, "{\"token\":\"abc\"}", true,
         "helper answered but the browser did not open: xdg-open: not found"},
    };
    const fs::path p = write("a.kvx", "x");
    for (const Case& c : cases) {
        Fakes f;
        f.browserFails = c.browserFails;
        // Imitates the client's cap: it keeps the first maxBodyBytes bytes and marks truncated
        // when there were more. In the padding case, the 4096-byte cut hides the token past 5000
        // x's.
        f.helper = [&](int, const http::ClientRequest& r) {
            auto a = answer(c.status, c.body.substr(0, r.maxBodyBytes));
            a->truncated = c.body.size() > r.maxBodyBytes;
            return a;
        };
        // Called directly, every case fails with the case's text. Every case also carries
        // errHelperAnswered, including the browser failure after a good token.
        const platform::Status st = deliverShellFile(31443, "open", "a.kvx", "x", f.ops());
        ASSERT_FALSE(st) << c.what;
        EXPECT_EQ(st.error().text(), c.error) << c.what;
        EXPECT_TRUE(platform::errors::is(st.error(), errHelperAnswered())) << c.what;

        // The same answers through takeShellRequest: an answered failure ends the request, rather
        // than leaving it pending, with the hand-off notice.
        Fakes g;
        g.browserFails = c.browserFails;
        g.helper = f.helper;
        const ShellOutcome out = takeShellRequest(std::vector<std::string>{"--shell", "open", p.string()}, g.ops());
        EXPECT_TRUE(out.done) << c.what;
        EXPECT_FALSE(out.pending) << c.what;
        EXPECT_EQ(g.notices, (std::vector{handOffFailed})) << c.what;
    }
}

TEST_F(ShellFiles, TokenMemberMatchesWithoutRegardToCaseAndTrailingTextIsIgnored)
{
    for (const std::string body :
         {"{\"Token\":\"abc\"}", "{\"token\":\"abc\"}\n{\"token\":\"zzz\"}", " {\"TOKEN\":\"abc\",\"x\":1}"}) {
        Fakes f;
        f.helper = [&](int, const http::ClientRequest&) { return answer(200, body); };
        // Port 1 and an empty name do not matter here, because the fake helper ignores the
        // request.
        EXPECT_TRUE(deliverShellFile(1, "open", "", "x", f.ops())) << body;
        EXPECT_EQ(f.opened, (std::vector<std::string>{"https://site.test/editor?localImportToken=abc"})) << body;
    }
}

TEST_F(ShellFiles, NoAnswerCarriesTheFileIntoStartUpWithoutTellingTheUser)
{
    Fakes f; // refuses every connection
    const fs::path p = write("taşınan.kvx", "payload");
    // With every connection refused, the file is handed back as pending with its intent, name and
    // bytes, and nothing is shown or opened.
    const ShellOutcome out = takeShellRequest(std::vector<std::string>{"--shell", "verify", p.string()}, f.ops());
    EXPECT_FALSE(out.done);
    ASSERT_TRUE(out.pending);
    EXPECT_EQ(out.pending->intent, "verify");
    EXPECT_EQ(out.pending->file.name, "taşınan.kvx");
    EXPECT_EQ(out.pending->file.data, "payload");
    EXPECT_TRUE(f.notices.empty());
    EXPECT_TRUE(f.opened.empty());

    // The same refusal, delivered directly, fails without errHelperAnswered. This is what
    // separates it from the answered failures tested above.
    const platform::Status st = deliverShellFile(31443, "open", "a", "x", f.ops());
    ASSERT_FALSE(st);
    EXPECT_FALSE(platform::errors::is(st.error(), errHelperAnswered()));
}

TEST(HandOffWhenHelperStarts, TriesTenTimesHalfASecondApartUntilAHelperAnswers)
{
    const PendingShellFile pending{"open", {"a.kvx", "bytes"}};
    struct Case {
        const char* what;
        int answersAt; // -1: never
        int status;
        bool want;
        std::size_t attempts;
        std::size_t notices;
    } cases[] = {
        {"never", -1, 0, false, 10, 0},
        {"third attempt delivers", 2, 200, true, 3, 0},
        {"first attempt refused by the helper", 0, 500, true, 1, 1},
        {"last attempt delivers", 9, 200, true, 10, 0},
    };
    for (const Case& c : cases) {
        Fakes f;
        f.helper = [&](int n, const http::ClientRequest&) -> Result<http::ClientResponse> {
            if (c.answersAt < 0 || n < c.answersAt)
                return refused();
            return answer(c.status, "{\"token\":\"t\"}");
        };
        EXPECT_EQ(handOffWhenHelperStarts(pending, 5555, f.ops()), c.want) << c.what;
        EXPECT_EQ(f.sent.size(), c.attempts) << c.what;
        // One 500 ms sleep is recorded for each attempt. For example, delivery on the third
        // attempt gives 3 requests and 3 sleeps, and "never" gives 10 of each.
        EXPECT_EQ(f.sleeps, std::vector<std::chrono::milliseconds>(c.attempts, 500ms)) << c.what;
        EXPECT_EQ(f.notices.size(), c.notices) << c.what;
        for (const SentRequest& r : f.sent) {
            EXPECT_TRUE(r.url.starts_with("http://127.0.0.1:5555/api/local-import?intent=open&name=a.kvx")) << r.url;
            EXPECT_EQ(r.body, "bytes");
        }
    }
}

TEST(DeliverShellFileAfterStart, AFailureIsLoggedAndShownOnce)
{
    // Collects the log entries written while it is in scope.
    const testsupport::LogCapture log;
    Fakes f;
    f.helper = [](int, const http::ClientRequest&) { return answer(503, ""); };
    // A 503 shows a notice whose message differs from handOffFailed and writes one warning, with
    // the error text as its technical part.
    deliverShellFileAfterStart(31500, {"sign", {"b.kvx", "x"}}, f.ops());
    EXPECT_EQ(f.notices,
              (std::vector<std::pair<std::string, std::string>>{
                  {"Dosya açılamadı", "Dosya editöre gönderilemedi. Helper'ı yeniden başlatıp tekrar deneyin."}}));
    const auto entries = log.entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].Level, "warning");
    EXPECT_EQ(entries[0].Category, "ui");
    EXPECT_EQ(entries[0].UserMessage, "Sağ tık menüsünden gelen dosya açılamadı");
    EXPECT_EQ(entries[0].Technical, "helper answered with status 503");
}

TEST(DeliverShellFileAfterStart, SuccessOpensTheEditorQuietly)
{
    const testsupport::LogCapture log;
    Fakes f;
    f.helper = [](int, const http::ClientRequest&) { return answer(200, "{\"token\":\"tok\"}\n"); };
    deliverShellFileAfterStart(31500, {"sign", {"b.kvx", "x"}}, f.ops());
    EXPECT_EQ(f.opened, (std::vector<std::string>{"https://site.test/editor?localImportToken=tok"}));
    EXPECT_TRUE(f.notices.empty());
    EXPECT_TRUE(log.entries().empty());
}

TEST(ShellDeliveryTask, DeliversOnItsOwnTaskAndStopEndsAHangingDelivery)
{
    {
        Fakes f;
        f.helper = [](int, const http::ClientRequest&) { return answer(200, "{\"token\":\"tok\"}"); };
        ShellDeliveryTask task(31443, {"open", {"a", "x"}}, f.ops());
        task.start();
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        // Polls every millisecond, with a 10-second deadline, so a broken task fails the test
        // instead of hanging it.
        while (f.openedNow().empty() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        task.stop();
        EXPECT_EQ(f.openedNow().size(), 1u);
    }
    {
        const testsupport::LogCapture log;
        Fakes f;
        // Atomic because the delivery thread sets it while the test thread polls it.
        std::atomic<bool> entered{false};
        // A helper that never answers: the request ends only when the task is stopped.
        f.helper = [&](int, const http::ClientRequest& r) -> Result<http::ClientResponse> {
            entered = true;
            std::mutex mu;
            std::condition_variable_any cv;
            std::unique_lock lock(mu);
            // The predicate never holds, so the wait returns only when the request's stop token is
            // triggered by task.stop(). The helper then reports the stop as a wrapped
            // errClientStopped.
            cv.wait(lock, r.stop, [] { return false; });
            return platform::fail(platform::Error::wrap("Post", http::errClientStopped()));
        };
        ShellDeliveryTask task(31443, {"open", {"a", "x"}}, f.ops());
        task.start();
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!entered && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        // The request must be in flight before stop, so the test exercises cutting off a running
        // delivery rather than one that never began.
        ASSERT_TRUE(entered);
        task.stop();
        // A stopped delivery is neither shown nor logged, unlike the 503 failure after start.
        EXPECT_TRUE(f.noticesNow().empty());
        EXPECT_TRUE(log.entries().empty());
    }
}

} // namespace
} // namespace tarvikvx::handoff
