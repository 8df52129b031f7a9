/*
 * Checks the local import pair. LocalImportHandler takes POSTed bytes into a shared
 * LocalImportStore and answers with a 64-hex-digit token. LocalImportFileHandler hands those bytes
 * back once for that token, with the intent and an encoded file name in headers. Each test's
 * handlers share one store, so every fetch depends on an earlier deposit into it. Direct tests
 * cover check order, failed token creation, name encoding, expiry through an injected clock and
 * the store's sixteen-entry limit. A fixture then starts a real server and uses the shell delivery
 * helper to run the same path over HTTP.
 */
#include "api/api_local_import.hpp"

#include <atomic>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "app/server.hpp"
#include "handoff/shell.hpp"
#include "support/http_client.hpp"
#include "support/http_recorder.hpp"
#include "support/json_text.hpp"
#include "support/text_search.hpp"

namespace tarvikvx {
namespace {

namespace http = platform::http;
using handoff::kLocalImportMaxBytes;
using handoff::LocalImportStore;
using http::Headers;
using http::Request;
using http::ResponseRecorder;
using namespace std::chrono_literals;

struct ImportAnswer {
    int status = 0;
    Headers headers;
    std::string body;
};

// Builds the request from its parts, runs the handler synchronously and returns the recorder's
// status, headers and body.
ImportAnswer serve(const http::Handler& h, std::string method, std::string target, Headers headers,
                   std::string body = {})
{
    ResponseRecorder rec;
    Request req = Request::fromString(std::move(method), std::move(target), std::move(headers), std::move(body));
    h(rec, req);
    return {rec.status(), rec.headers(), rec.body()};
}

// Uses add rather than set, so extra pairs append headers, including a second Content-Type if one
// is passed.
Headers octet(std::initializer_list<std::pair<const char*, const char*>> more = {})
{
    Headers h;
    h.add("Content-Type", "application/octet-stream");
    for (const auto& [k, v] : more)
        h.add(k, v);
    return h;
}

std::string importErrorBody(std::string_view code, std::string_view message)
{
    // dump writes non-ASCII text unescaped, so the Turkish messages are compared as raw UTF-8.
    return nlohmann::json{{"code", code}, {"message", message}}.dump() + "\n";
}

std::string tokenOf(const ImportAnswer& a)
{
    const auto doc = testsupport::parseJsonOrDiscarded(a.body);
    // Returns an empty string when the body is not a JSON object with a token, so a failed deposit
    // shows up as a 404 on the following fetch.
    return doc.is_object() && doc.contains("token") ? doc["token"].get<std::string>() : std::string{};
}

TEST(LocalImportDeposit, ChecksRunInOrderAndTheFirstFailureAnswers)
{
    // Any non-empty Origin is refused, even the allowed one, while an empty Origin header passes;
    // the checks run in order: origin, content type, intent, size, readable body.
    const std::string forbidden = importErrorBody("forbidden", "Dosya yalnız bu bilgisayardan gönderilebilir.");
    const std::string mediaType =
        importErrorBody("invalid_request", "Dosya application/octet-stream olarak gönderilmeli.");
    const std::string badIntent = importErrorBody("invalid_request", "Geçersiz işlem.");
    // kLocalImportMaxBytes + 1 bytes gets 413, while exactly kLocalImportMaxBytes is accepted.
    const std::string tooLarge = importErrorBody("file_too_large", "Dosya 32 MB'tan büyük.");
    const std::string unreadable = importErrorBody("invalid_request", "Dosya okunamadı.");
    struct Case {
        const char* what;
        std::string method;
        std::string target;
        Headers headers;
        std::string body;
        int status;
        std::string answer; // empty: a token answer
    } cases[] = {
        {"allowed origin", "POST", "/api/local-import?intent=open", octet({{"Origin", "https://tarvikvx.example"}}),
         "x", 403, forbidden},
        {"origin before all else", "POST", "/api/local-import?intent=nope", Headers{}, "", 403, forbidden},
        {"empty origin", "POST", "/api/local-import?intent=open", octet({{"Origin", ""}}), "x", 200, ""},
        {"no content type", "POST", "/api/local-import?intent=open", Headers{}, "x", 415, mediaType},
        {"charset", "POST", "/api/local-import?intent=open", Headers{}, "x", 415, mediaType},
        {"case", "POST", "/api/local-import?intent=open", Headers{}, "x", 415, mediaType},
        {"type before intent", "POST", "/api/local-import?intent=nope", Headers{}, "", 415, mediaType},
        {"no intent", "POST", "/api/local-import", octet(), "x", 400, badIntent},
        {"capital intent", "POST", "/api/local-import?intent=Open", octet(), "x", 400, badIntent},
        {"unknown intent", "POST", "/api/local-import?intent=view", octet(), "x", 400, badIntent},
        {"intent before body", "POST", "/api/local-import?name=a", octet(), "", 400, badIntent},
        {"one byte too many", "POST", "/api/local-import?intent=sign", octet(),
         std::string(kLocalImportMaxBytes + 1, 'x'), 413, tooLarge},
        {"empty body", "POST", "/api/local-import?intent=verify", octet(), "", 400, unreadable},
        {"largest body", "POST", "/api/local-import?intent=open", octet(), std::string(kLocalImportMaxBytes, 'x'), 200,
         ""},
    };
    // Added after the array is built because these cases start from Headers{}. Case 1 pairs a
    // foreign origin with a bad intent and an empty body, yet still gets 403. Case 6 has
    // text/plain with a bad intent and gets 415.
    cases[1].headers.add("Origin", "https://evil.example");
    // The type must match exactly: a charset parameter or different letter case gets 415.
    cases[4].headers.add("Content-Type", "application/octet-stream; charset=utf-8");
    cases[5].headers.add("Content-Type", "Application/Octet-Stream");
    cases[6].headers.add("Content-Type", "text/plain");

    // Non-const so each body can be moved into its request, sparing a copy of the 32 MiB ones; a
    // fresh store per case means size counts only that case.
    for (Case& c : cases) {
        auto store = std::make_shared<LocalImportStore>();
        const ImportAnswer a = serve(LocalImportHandler(store), c.method, c.target, c.headers, std::move(c.body));
        EXPECT_EQ(a.status, c.status) << c.what;
        if (c.answer.empty()) {
            EXPECT_EQ(a.headers.get("Content-Type"), "application/json") << c.what;
            // Success is exactly a JSON object holding 64 lowercase hex digits, followed by a
            // newline, and it stores one entry; each failure stores nothing.
            EXPECT_TRUE(testsupport::matchWhole(a.body, "\\{\"token\":\"[0-9a-f]{64}\"\\}\n")) << c.what << a.body;
            EXPECT_EQ(store->size(), 1u) << c.what;
        } else {
            EXPECT_EQ(a.body, c.answer) << c.what;
            EXPECT_EQ(store->size(), 0u) << c.what;
        }
    }
}

TEST(LocalImportDeposit, NoTokenMeansNoEntry)
{
    // The token source fails, so the handler answers 500 and must keep no entry.
    auto store = std::make_shared<LocalImportStore>(
        LocalImportStore::systemNow, []() -> platform::Result<std::string> { return platform::fail("no entropy"); });
    const ImportAnswer a = serve(LocalImportHandler(store), "POST", "/api/local-import?intent=open", octet(), "x");
    EXPECT_EQ(a.status, 500);
    EXPECT_EQ(a.body, importErrorBody("unknown", "Dosya hazırlanamadı."));
    EXPECT_EQ(store->size(), 0u);
}

TEST(LocalImportFetch, SendsTheBytesOnceWithTheIntentAndTheEncodedName)
{
    // 300 two-byte characters are 600 bytes; the header keeps 127 of them (254 bytes), cut at a
    // character boundary.
    const std::string twoByte300 = [] {
        std::string s;
        for (int i = 0; i < 300; ++i)
            s += "%C4%9F";
        return s;
    }();
    std::string escaped127;
    for (int i = 0; i < 127; ++i)
        escaped127 += "%C4%9F";
    // "+" decodes to a space and returns as %20, and ";" is escaped. Only the last component of a
    // backslash or slash path is kept. A trailing "/" or no name gives an empty but present
    // header. The first of repeated intents wins, and $&+:=@~ pass unescaped.
    struct Case {
        std::string query;
        std::string intent;
        std::string header;
    } cases[] = {
        {"intent=open&name=belge.kvx", "open", "belge.kvx"},
        {"intent=sign&name=my+file.kvx", "sign", "my%20file.kvx"},
        {"intent=open&name=a%20b;c.kvx", "open", "a%20b%3Bc.kvx"},
        {"intent=open&name=%C4%9F.kvx", "open", "%C4%9F.kvx"},
        {"intent=open&name=C%3A%5CUsers%5Cay%C5%9Fe%5Cs%C3%B6z.kvx", "open", "s%C3%B6z.kvx"},
        {"intent=open&name=klas%C3%B6r%2F", "open", ""},
        {"intent=open", "open", ""},
        {"intent=verify&intent=open&name=x", "verify", "x"},
        {"name=$%26%2B%3A%3D%40~&intent=sign", "sign", "$&+:=@~"},
        {"intent=open&name=" + twoByte300, "open", escaped127},
    };
    for (const Case& c : cases) {
        auto store = std::make_shared<LocalImportStore>();
        const ImportAnswer put =
            serve(LocalImportHandler(store), "POST", "/api/local-import?" + c.query, octet(), "<kvx/>");
        ASSERT_EQ(put.status, 200) << c.query;
        const std::string token = tokenOf(put);

        const http::Handler fetch = LocalImportFileHandler(store);
        const ImportAnswer got = serve(fetch, "GET", "/api/local-import/" + token, {});
        EXPECT_EQ(got.status, 200) << c.query;
        EXPECT_EQ(got.body, "<kvx/>") << c.query;
        EXPECT_EQ(got.headers.get("Content-Type"), "application/octet-stream");
        EXPECT_EQ(got.headers.get("Cache-Control"), "no-store");
        EXPECT_EQ(got.headers.get("X-Tarvikvx-Intent"), c.intent) << c.query;
        // Checked separately, since an empty expected name must still arrive as a header.
        EXPECT_TRUE(got.headers.has("X-Tarvikvx-File-Name")) << c.query;
        EXPECT_EQ(got.headers.get("X-Tarvikvx-File-Name"), c.header) << c.query;
        EXPECT_EQ(got.headers.get("Access-Control-Expose-Headers"), "X-Tarvikvx-Intent, X-Tarvikvx-File-Name");

        // A token can be fetched once; the second request finds nothing.
        const ImportAnswer again = serve(fetch, "GET", "/api/local-import/" + token, {});
        EXPECT_EQ(again.status, 404) << c.query;
        EXPECT_EQ(again.body, "not found\n");
    }
}

TEST(LocalImportFetch, UnknownEmptyAndExpired)
{
    // The injected clock reads this counter as steady-clock seconds, so the test moves time
    // without waiting.
    std::atomic<long long> seconds{0};
    auto store = std::make_shared<LocalImportStore>(
        [&] { return std::chrono::steady_clock::time_point(std::chrono::seconds(seconds.load())); });
    const http::Handler deposit = LocalImportHandler(store);
    const http::Handler fetch = LocalImportFileHandler(store);
    const std::string a = tokenOf(serve(deposit, "POST", "/api/local-import?intent=open", octet(), "a"));
    const std::string b = tokenOf(serve(deposit, "POST", "/api/local-import?intent=open", octet(), "b"));

    // A missing token and a well-formed but unknown token both get 404.
    EXPECT_EQ(serve(fetch, "GET", "/api/local-import/", {}).status, 404);
    EXPECT_EQ(serve(fetch, "GET", "/api/local-import/" + std::string(64, '0'), {}).status, 404);

    // The token travels percent-encoded too.
    std::string encodedA;
    // Each character becomes %XY in uppercase hex, so 'a' (0x61) becomes %61; the handler must
    // decode the path before lookup.
    for (const char ch : a)
        encodedA += "%" + std::string(1, "0123456789ABCDEF"[static_cast<unsigned char>(ch) >> 4]) +
            std::string(1, "0123456789ABCDEF"[ch & 0xF]);
    EXPECT_EQ(serve(fetch, "GET", "/api/local-import/" + encodedA, {}).body, "a");

    // At 300 seconds b is no longer served, and the store is empty afterwards: a was already taken
    // and b is gone.
    seconds = 300;
    const ImportAnswer late = serve(fetch, "GET", "/api/local-import/" + b, {});
    EXPECT_EQ(late.status, 404);
    EXPECT_EQ(late.body, "not found\n");
    EXPECT_EQ(store->size(), 0u);
}

TEST(LocalImportFetch, SeventeenDepositsLeaveSixteenAndTheFirstIsGone)
{
    auto store = std::make_shared<LocalImportStore>();
    const http::Handler deposit = LocalImportHandler(store);
    std::vector<std::string> tokens;
    for (int i = 0; i < 17; ++i) {
        tokens.push_back(tokenOf(serve(deposit, "POST", "/api/local-import?intent=open", octet(), std::to_string(i))));
        std::this_thread::sleep_for(1ms); // distinct expiry times: the first is the one closest to expiry
    }
    EXPECT_EQ(store->size(), 16u);
    const http::Handler fetch = LocalImportFileHandler(store);
    EXPECT_EQ(serve(fetch, "GET", "/api/local-import/" + tokens[0], {}).status, 404);
    // Every later token still returns its own body, so only the first entry was dropped.
    for (int i = 1; i < 17; ++i)
        EXPECT_EQ(serve(fetch, "GET", "/api/local-import/" + tokens[i], {}).body, std::to_string(i));
}

// ---- over real HTTP, behind the server's guards --------------------------------------------------

class LocalImportOverHttp : public ::testing::Test {
protected:
    // Starts the full server on a free port with the default config; prepare adds no routes, so
    // only the server's own routes answer.
    void SetUp() override
    {
        Config cfg = defaultConfig();
        cfg.Port = testsupport::freePort();
        ServerExtensions ext;
        ext.prepare = [](const Config&) { return PreparedRoutes{}; };
        auto started = StartServer(cfg, ext);
        // A failed ASSERT in SetUp keeps the test body from running without a server.
        ASSERT_TRUE(started) << started.error().text();
        server_ = std::move(*started);
        port_ = cfg.Port;
    }
    void TearDown() override
    {
        // Waits up to five seconds for shutdown and ignores the result.
        if (server_)
            (void)server_->shutdown(5s);
    }

    // Shell mode's delivery with the real client; the browser records the address.
    handoff::ShellOps shellOps()
    {
        handoff::ShellOps ops = handoff::defaultShellOps();
        // Records the address instead of opening a browser and reports success.
        ops.openBrowser = [this](std::string_view address) {
            opened_.emplace_back(address);
            return platform::ok();
        };
        // Any user notice means delivery went wrong, so it fails the test.
        ops.shellNotify = [](std::string_view, std::string_view) { ADD_FAILURE() << "no notice expected"; };
        return ops;
    }
    // Returns an empty string unless exactly one address was opened and it carries the editor
    // marker; the token is all text after the marker.
    std::string tokenFromOpened() const
    {
        const std::string marker = "/editor?localImportToken=";
        if (opened_.size() != 1 || opened_[0].find(marker) == std::string::npos)
            return {};
        return opened_[0].substr(opened_[0].find(marker) + marker.size());
    }

    std::unique_ptr<RunningServer> server_;
    int port_ = 0;
    std::vector<std::string> opened_;
};

TEST_F(LocalImportOverHttp, ShellDeliveryReachesTheStoreAndTheEditorReadsBothHeadersFromItsOrigin)
{
    ASSERT_TRUE(handoff::deliverShellFile(port_, "sign", "Yeni sözleşme; son.kvx", "<kvx/>", shellOps()));
    const std::string token = tokenFromOpened();
    ASSERT_EQ(token.size(), 64u) << (opened_.empty() ? "" : opened_[0]);
    EXPECT_EQ(opened_[0], "https://tarvikvx.example/editor?localImportToken=" + token);

    const std::string origin = "https://tarvikvx.example";
    // With the allowed origin, that origin is echoed back in Access-Control-Allow-Origin. The name
    // returns as percent-encoded UTF-8, with the space and semicolon escaped.
    const auto got = testsupport::httpRequest(port_, "GET", "/api/local-import/" + token, {{"Origin", origin}});
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, "<kvx/>");
    EXPECT_EQ(got.header("Access-Control-Allow-Origin"), origin);
    EXPECT_EQ(got.header("X-Tarvikvx-Intent"), "sign");
    EXPECT_EQ(got.header("X-Tarvikvx-File-Name"), "Yeni%20s%C3%B6zle%C5%9Fme%3B%20son.kvx");
    // A page may read exactly the headers listed here (besides the CORS-safelisted ones).
    std::set<std::string> exposed;
    const std::string list = got.header("Access-Control-Expose-Headers");
    // Splits on commas and strips leading spaces. at runs up to size() inclusive, so the last item
    // is taken. An empty list yields one empty item, which fails the comparison.
    for (std::size_t at = 0; at <= list.size();) {
        std::size_t comma = std::min(list.find(',', at), list.size());
        std::string item = list.substr(at, comma - at);
        item.erase(0, item.find_first_not_of(' '));
        exposed.insert(item);
        at = comma + 1;
    }
    EXPECT_EQ(exposed, (std::set<std::string>{"X-Tarvikvx-Intent", "X-Tarvikvx-File-Name"}));
    EXPECT_EQ(testsupport::httpRequest(port_, "GET", "/api/local-import/" + token, {{"Origin", origin}}).status, 404);
}

TEST_F(LocalImportOverHttp, PagesCannotDepositWhateverTheirOrigin)
{
    const auto allowed = testsupport::httpRequest(
        port_, "POST", "/api/local-import?intent=open",
        {{"Origin", "https://tarvikvx.example"}, {"Content-Type", "application/octet-stream"}}, "x");
    // The allowed origin passes the server's guard but is refused by the handler's JSON answer,
    // while another origin is stopped earlier with an empty body.
    EXPECT_EQ(allowed.status, 403);
    EXPECT_EQ(allowed.body, importErrorBody("forbidden", "Dosya yalnız bu bilgisayardan gönderilebilir."));
    const auto other = testsupport::httpRequest(
        port_, "POST", "/api/local-import?intent=open",
        {{"Origin", "https://evil.example"}, {"Content-Type", "application/octet-stream"}}, "x");
    EXPECT_EQ(other.status, 403);
    EXPECT_EQ(other.body, "");
}

TEST_F(LocalImportOverHttp, ThirtyTwoMebibytesGoInAndComeBackWhole)
{
    // Exactly the limit, filled with bytes that vary along the buffer and include zeros, so
    // truncation or corruption shows in the comparison.
    std::string data(kLocalImportMaxBytes, '\0');
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>((i * 2654435761u) >> 24);
    ASSERT_TRUE(handoff::deliverShellFile(port_, "open", "big.kvx", data, shellOps()));
    const std::string token = tokenFromOpened();
    ASSERT_EQ(token.size(), 64u);
    const auto got = testsupport::httpRequest(port_, "GET", "/api/local-import/" + token);
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.header("Content-Length"), std::to_string(kLocalImportMaxBytes));
    EXPECT_TRUE(got.body == data) << "got " << got.body.size() << " bytes";

    // One byte more is refused by the helper that answered.
    data.push_back('x');
    // The helper turns the server's 413 into an error status carrying that code.
    const platform::Status st = handoff::deliverShellFile(port_, "open", "big.kvx", data, shellOps());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "helper answered with status 413");
}

} // namespace
} // namespace tarvikvx
