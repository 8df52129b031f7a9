// The real executable under what a hostile page or an impatient shutdown does to it: oversized and
// ambiguous requests never end the process, and a termination signal lets the requests in progress
// finish (within the grace period) instead of cancelling them.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/helper_process.hpp"
#include "support/http_client.hpp"
#include "support/mock_trace.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"
#include "support/text_search.hpp"
#include "support/wait.hpp"

namespace tarvikvx {
namespace {

using testsupport::occurrences;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::HelperProcess;
using testsupport::HttpConnection;
using testsupport::httpRequest;

// A request whose header block (request line to the empty line) is exactly `size` bytes.
std::string requestOfSize(int port, std::size_t size)
{
    std::string head = fmt::format("GET /api/health HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n", port);
    for (int i = 0; head.size() + 2 < size; ++i) {
        const std::size_t room = size - 2 - head.size();
        const std::string name = fmt::format("X-F{}: ", i);
        if (room < name.size() + 3) { // too little room for another field: grow the last value
            head.insert(head.size() - 2, std::string(room, 'b'));
            break;
        }
        head += name + std::string(std::min<std::size_t>(room - name.size() - 2, 60000), 'a') + "\r\n";
    }
    return head + "\r\n";
}

TEST(ServerRobustness, OversizedAndAmbiguousRequestsAreRefusedAndTheHelperServesOn)
{
    HelperProcess h = HelperProcess::start({.appsettings = testsupport::kSettingsOnFreePort});
    const int port = h.port();
    const std::string host = fmt::format("Host: 127.0.0.1:{}\r\n", port);
    const std::string big(65534, 'a');
    std::string cookies;
    for (int i = 0; i < 20; ++i)
        cookies += fmt::format("{}c{}={}", i > 0 ? "; " : "", i, std::string(4000, 'v'));
    const std::string chunkedHead = "POST {} HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n";
    struct Case {
        std::string name;
        std::string bytes;
        int status;
    };
    const Case cases[] = {
        {"big header value", "GET /api/health HTTP/1.1\r\n" + host + "X-A: " + big + "\r\n\r\n", 431},
        {"big header name", "GET /api/health HTTP/1.1\r\n" + host + big + ": x\r\n\r\n", 431},
        {"big cookie set", "GET /api/health HTTP/1.1\r\n" + host + "Cookie: " + cookies + "\r\n\r\n", 431},
        {"big trailer on health",
         fmt::format(fmt::runtime(chunkedHead), "/api/health") + "1\r\nx\r\n0\r\nX-T: " + big + "\r\n\r\n", 400},
        {"big trailer on an unknown path",
         fmt::format(fmt::runtime(chunkedHead), "/nowhere") + "1\r\nx\r\n0\r\nX-T: " + big + "\r\n\r\n", 400},
        {"big trailer on sign",
         fmt::format(fmt::runtime(chunkedHead), "/api/sign") + "2\r\n{}\r\n0\r\nX-T: " + big + "\r\n\r\n", 400},
        {"TE gzip",
         "POST /api/health HTTP/1.1\r\n" + host + "Transfer-Encoding: gzip\r\n\r\nGET /api/health HTTP/1.1\r\n" + host +
             "\r\n",
         400},
        {"TE identity",
         "POST /api/health HTTP/1.1\r\n" + host + "Transfer-Encoding: identity\r\n\r\nGET /x HTTP/1.1\r\n" + host +
             "\r\n",
         400},
        {"leading CRLF", "\r\nGET /api/health HTTP/1.1\r\n" + host + "\r\n", 200},
        {"header exactly at 1 MiB", requestOfSize(port, 1 << 20), 200},
        {"header one byte over 1 MiB", requestOfSize(port, (1 << 20) + 1), 431},
    };
    for (const auto& k : cases) {
        HttpConnection c(port);
        ASSERT_TRUE(c.send(k.bytes)) << k.name;
        auto r = c.readResponse();
        ASSERT_TRUE(r.has_value()) << k.name;
        EXPECT_EQ(r->status, k.status) << k.name;
        if (k.status != 200) {
            EXPECT_EQ(r->header("Connection"), "close") << k.name;
            EXPECT_TRUE(c.waitClosed(5s)) << k.name;
            EXPECT_EQ(c.buffered(), "") << k.name << ": the rest must not be taken for a second request";
        }
        ASSERT_TRUE(h.running()) << k.name;
        EXPECT_EQ(httpRequest(port, "GET", "/api/health").status, 200) << k.name;
    }
    EXPECT_EQ(h.stop(), 0);
}

// A copy of the mock module with one card, driven by its script file.
class ShutdownWithCards : public ::testing::Test {
protected:
    void SetUp() override
    {
        ca_ = std::make_unique<testsupport::TestCA>(testsupport::TestCA::create("Shutdown Test Root"));
        const fs::path mockDir = dir_.path() / "mock";
        fs::create_directories(mockDir);
        module_ = mockDir / "libmockp11.so";
        fs::copy_file(TARVIKVX_MOCKP11_MODULE, module_);
        testsupport::CertOptions o;
        o.commonName = "MOCK KULLANICI";
        cert_ = mockDir / "cert.der";
        key_ = mockDir / "key.pem";
        const testsupport::Issued issued = ca_->issue(o);
        std::ofstream(cert_, std::ios::binary) << issued.certDer();
        std::ofstream(key_) << issued.keyPem(); // the mock signs with it as a card does
    }

    // Replaces the module's script whole (a call never sees half a file).
    void script(const std::string& extra)
    {
        const fs::path tmp = module_.string() + ".script.tmp";
        std::ofstream(tmp) << "slot 0 label=\"KART\" cert=" << cert_.string() << " signkey=" << key_.string() << "\n"
                           << "trace " << trace_.string() << "\n"
                           << extra;
        fs::rename(tmp, module_.string() + ".script");
    }

    HelperProcess start(std::vector<std::pair<std::string, std::string>> env = {})
    {
        return HelperProcess::start(
            {.appsettings = R"({"TarviKvxService":{"Port":{PORT},"Pkcs11LibPaths":[")" + module_.string() + R"("]}})",
             .env = std::move(env)});
    }

    // Calls of the function that the module has begun so far.
    int calls(std::string_view function) const { return testsupport::tracedCalls(trace_, function); }

    testsupport::TempDir dir_;
    std::unique_ptr<testsupport::TestCA> ca_;
    fs::path module_;
    fs::path trace_ = dir_.path() / "mock" / "calls";
    fs::path cert_;
    fs::path key_;
};

// Whether the server has accepted the loopback connection from clientPort to serverPort. A connection
// still in the listener's queue belongs to no socket yet: the kernel lists it with inode 0.
bool accepted(int serverPort, int clientPort)
{
    std::ifstream tcp("/proc/net/tcp");
    std::string line;
    std::getline(tcp, line); // the header
    const auto port = [](const std::string& address) {
        return std::stoi(address.substr(address.find(':') + 1), nullptr, 16);
    };
    while (std::getline(tcp, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        if (port(local) == serverPort && port(remote) == clientPort)
            return inode != "0";
    }
    return false;
}

// The time of day of the first log line holding `text` ("…THH:MM:SS.mmmZ LEVEL [category] text").
std::optional<std::chrono::milliseconds> logTime(const std::string& log, const std::string& text)
{
    const auto at = log.find(text);
    if (at == std::string::npos)
        return std::nullopt;
    const auto lineStart = log.rfind('\n', at);
    const std::string line = log.substr(lineStart == std::string::npos ? 0 : lineStart + 1, 24);
    int h = 0, m = 0, sec = 0, ms = 0;
    if (std::sscanf(line.c_str(), "%*4d-%*2d-%*2dT%2d:%2d:%2d.%3dZ", &h, &m, &sec, &ms) != 4)
        return std::nullopt;
    return std::chrono::hours(h) + std::chrono::minutes(m) + std::chrono::seconds(sec) + std::chrono::milliseconds(ms);
}

std::string signRequest(int port, const std::string& body)
{
    return fmt::format("POST /api/sign HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\n"
                       "Content-Length: {}\r\nConnection: close\r\n\r\n",
                       port, body.size());
}

// A card request whose body stops arriving is answered as what it is, a time-out, not as broken JSON.
TEST(ServerRobustness, CardBodiesThatStopArrivingAnswerATimeOut)
{
    HelperProcess h = HelperProcess::start(
        {.appsettings = testsupport::kSettingsOnFreePort, .env = {{"TARVIKVX_TEST_REQUEST_TIMEOUT_MS", "600"}}});
    const std::string bodies[][2] = {
        {"/api/sign-batch", R"({"slotId":0,"pin":"1234","items":[{"id":"1","contentXmlBase64":"QQ=="})"},
        {"/api/sign", R"({"contentXmlBase64":"PGt2eC8+","slotId":0,"pin":"12)"},
        {"/api/certificate", R"({"slotId":0,"pin":"12)"},
    };
    for (const auto& [path, part] : bodies) {
        HttpConnection c(h.port());
        ASSERT_TRUE(c.send(fmt::format("POST {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\n"
                                       "Content-Length: {}\r\n\r\n{}",
                                       path, h.port(), part.size() + 100, part)));
        const auto r = c.readResponse(false, 10s);
        ASSERT_TRUE(r.has_value()) << path;
        EXPECT_EQ(r->status, 408) << path;
        EXPECT_EQ(r->body,
                  R"({"code":"request_timeout","message":"İstek zaman aşımına uğradı."})"
                  "\n")
            << path;
    }
    EXPECT_EQ(h.stop(), 0);
}

TEST_F(ShutdownWithCards, SigtermDuringATwoItemBatchAnswersBothItemsSignedAndExitsZero)
{
    script("delay C_Sign 700\n");
    HelperProcess h = start();
    auto batch = std::async(std::launch::async, [&] {
        return httpRequest(h.port(), "POST", "/api/sign-batch", {{"Content-Type", "application/json"}},
                           R"({"slotId":0,"pin":"1234","items":[{"id":"1","contentXmlBase64":"QQ=="},)"
                           R"({"id":"2","contentXmlBase64":"Qg=="}]})",
                           60s);
    });
    // The first signature is on the card.
    ASSERT_TRUE(testsupport::pollUntil([&] { return calls("C_Sign waits") > 0; }, 20s));

    EXPECT_EQ(h.stop(SIGTERM), 0);
    const auto r = batch.get();
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(occurrences(r.body, "\"sgnBase64\""), 2u) << r.body;
    EXPECT_EQ(occurrences(r.body, "\"error\""), 0u) << r.body;
    const std::string log = h.logText();
    EXPECT_NE(log.find("Kapanış başlatıldı"), std::string::npos);
    EXPECT_NE(log.find("Durduruldu"), std::string::npos);
    EXPECT_EQ(log.find("Bağlantılar tamamlanamadan kapatıldı"), std::string::npos) << log;
}

// A sign request whose body is half sent when SIGTERM comes: its client either sends the rest and
// gets the normal answer, or never does and is cut at the deadline; in neither case was a card
// driver's call running, and the helper says no such thing.
TEST_F(ShutdownWithCards, SigtermWhileASignBodyIsHalfSent)
{
    for (const bool restComes : {true, false}) {
        SCOPED_TRACE(restComes ? "the rest comes" : "the rest never comes");
        script("");
        HelperProcess h = start();
        const std::string body = R"({"contentXmlBase64":"PGt2eC8+","slotId":0,"pin":"1234"})";
        HttpConnection c(h.port());
        ASSERT_TRUE(c.send(signRequest(h.port(), body) + body.substr(0, body.size() / 2)));
        // The request is in progress once the server has taken the connection; one still queued at
        // the listener is refused with it.
        ASSERT_TRUE(testsupport::pollUntil([&] { return accepted(h.port(), c.localPort()); }, 10s));

        h.signal(SIGTERM);
        // The shutdown has begun: the listener is closed, nobody new gets in.
        ASSERT_TRUE(testsupport::pollUntil([&] { return !HttpConnection(h.port(), 1s).connected(); }, 10s));
        if (restComes) {
            ASSERT_TRUE(c.send(body.substr(body.size() / 2)));
            const auto r = c.readResponse(false, 10s);
            ASSERT_TRUE(r.has_value());
            EXPECT_EQ(r->status, 200) << r->body;
            EXPECT_NE(r->body.find("\"sgnBase64\""), std::string::npos) << r->body;
        }
        EXPECT_EQ(h.waitExit(20s), 0);
        const std::string log = h.logText();
        EXPECT_EQ(log.find("Bağlantılar tamamlanamadan kapatıldı") == std::string::npos, restComes) << log;
        EXPECT_EQ(log.find("Kart sürücüsü çağrısı bitmeden çıkılıyor"), std::string::npos) << log;
    }
}

TEST_F(ShutdownWithCards, ADriverCallHangingPastTheGracePeriodIsReportedAndDoesNotHoldTheExit)
{
    script("");
    HelperProcess h = start();
    // Two more listings: the card watcher ticks, and the menu's first look at the readers (right after
    // start) is behind us; its next one is seconds away.
    const int started = calls("C_GetSlotList");
    ASSERT_TRUE(testsupport::pollUntil([&] { return calls("C_GetSlotList") >= started + 2; }, 20s));
    // From now on a listing hangs in the driver for 20 s: the card watcher's next tick is the first.
    script("delay C_GetSlotList 20000\n");
    ASSERT_TRUE(testsupport::pollUntil([&] { return calls("C_GetSlotList waits") > 0; }, 20s));

    const auto begun = std::chrono::steady_clock::now();
    h.signal(SIGTERM);
    EXPECT_EQ(h.waitExit(30s), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 15s) << "the exit must not wait for the driver";
    const std::string log = h.logText();
    const auto warning = log.find("Bağlantılar tamamlanamadan kapatıldı");
    ASSERT_NE(warning, std::string::npos) << log;
    EXPECT_NE(log.find("context deadline exceeded", warning), std::string::npos) << log;
    EXPECT_NE(log.find("Durduruldu", warning), std::string::npos) << log;
    // The driver's module must stay loaded under the stuck call, so the process says why it leaves at once.
    EXPECT_NE(log.find("WARN  [startup] Kart sürücüsü çağrısı bitmeden çıkılıyor"), std::string::npos) << log;
    // Within the 5 s shutdown deadline as the helper's own clock tells it: the menu winds down
    // alongside the server instead of after it.
    const auto began = logTime(log, "Kapanış başlatıldı");
    const auto leaving = logTime(log, "Kart sürücüsü çağrısı bitmeden çıkılıyor");
    ASSERT_TRUE(began && leaving) << log;
    EXPECT_LE(*leaving - *began, 5500ms) << log;
}

// A card request that cannot have the card before its client's deadline is answered "card busy"
// before any driver call, and one whose client went away while it waited is never signed.
TEST_F(ShutdownWithCards, ARequestWaitingForABusyCardIsAnsweredInTimeAndAGoneOneIsNotSigned)
{
    script("delay C_Sign 4000\n");
    // 16 s to answer, of which 15 s are kept for the card work: a waiting request gives up after 1 s.
    HelperProcess h = start({{"TARVIKVX_TEST_WRITE_TIMEOUT_MS", "16000"}});
    const std::string body = R"({"contentXmlBase64":"PGt2eC8+","slotId":0,"pin":"1234"})";
    const std::vector<std::pair<std::string, std::string>> json = {{"Content-Type", "application/json"}};
    auto first =
        std::async(std::launch::async, [&] { return httpRequest(h.port(), "POST", "/api/sign", json, body, 60s); });
    ASSERT_TRUE(testsupport::pollUntil([&] { return calls("C_Sign waits") > 0; }, 20s));
    const int logins = calls("C_Login");
    const int sessions = calls("C_OpenSession");

    {
        HttpConnection gone(h.port());
        ASSERT_TRUE(gone.send(signRequest(h.port(), body) + body));
        ASSERT_TRUE(testsupport::pollUntil([&] { return accepted(h.port(), gone.localPort()); }, 10s));
        std::this_thread::sleep_for(200ms); // waiting for the card now
    }
    const auto busy = httpRequest(h.port(), "POST", "/api/sign", json, body, 30s);
    EXPECT_EQ(busy.status, 503);
    EXPECT_EQ(busy.body,
              R"({"code":"card_busy","message":"Kart şu anda başka bir işlemde kullanılıyor. )"
              R"(Lütfen biraz sonra tekrar deneyin."})"
              "\n");
    const auto signedFirst = first.get();
    EXPECT_EQ(signedFirst.status, 200) << signedFirst.body;

    // Neither the refused nor the abandoned request reached the card.
    EXPECT_EQ(calls("C_OpenSession"), sessions);
    EXPECT_EQ(calls("C_Login"), logins);
    EXPECT_EQ(h.stop(), 0);
    const std::string log = h.logText();
    EXPECT_NE(log.find("/api/sign: 503 card_busy"), std::string::npos) << log;
    EXPECT_NE(log.find("/api/sign: 500 request_canceled"), std::string::npos) << log;
}

} // namespace
} // namespace tarvikvx
