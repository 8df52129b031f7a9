// The real executable flooded with idle and slow loopback connections while it runs under a desktop's
// usual limit of 1,024 open files: it keeps a bounded number of threads and descriptors, a newcomer is
// still answered, the SoftHSM token stays listed and a signature made after the flood verifies.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/codec/base64.hpp"
#include "platform/fs.hpp"
#include "support/helper_process.hpp"
#include "support/http_client.hpp"
#include "support/softhsm.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

namespace tarvikvx {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::fs::UniqueFd;

constexpr int kIdleConnections = 10000;
constexpr int kSlowConnections = 300;

// Sets a process's open-file limit, soft and hard (lowering needs no privilege).
bool setFileLimit(pid_t pid, rlim_t limit)
{
    const rlimit lowered{limit, limit};
    return ::prlimit(pid, RLIMIT_NOFILE, &lowered, nullptr) == 0;
}

UniqueFd connectTo(int port)
{
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd)
        return fd;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
        return UniqueFd();
    return fd;
}

long statusField(pid_t pid, const std::string& name)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with(name + ":"))
            return std::stol(line.substr(name.size() + 1));
    }
    return -1;
}

long openDescriptors(pid_t pid)
{
    std::error_code ec;
    long n = 0;
    for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != fs::directory_iterator(); it.increment(ec))
        ++n;
    return n;
}

TEST(ConnectionFlood, IdleAndSlowConnectionsCostNeitherTheServerNorTheCard)
{
    if (testsupport::softHsmSystemModule().empty())
        GTEST_SKIP() << "SoftHSM2 is not installed";
    testsupport::TempDir dir;
    testsupport::SoftHsm hsm(dir.path() / "hsm");
    const auto ca = testsupport::TestCA::create("Flood Test Root");
    const testsupport::SoftToken token = hsm.addToken("KART", "1234", ca, "FLOOD KULLANICI");
    const fs::path caPem = dir.path() / "root.pem";
    std::ofstream(caPem) << ca.certPem();

    auto helper =
        testsupport::HelperProcess::start({.appsettings = R"({"TarviKvxService":{"Port":{PORT},"Pkcs11LibPaths":[")" +
                                               hsm.modulePath().string() + R"("]}})",
                                           .env = {{"SOFTHSM2_CONF", hsm.conf().string()}}});
    // From now on the helper has a desktop session's usual limit, soft and hard.
    ASSERT_TRUE(setFileLimit(helper.pid(), 1024)) << std::strerror(errno);
    const int port = helper.port();
    // Room for the flood on this side, within this process's hard limit.
    rlimit ours{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &ours), 0);
    ours.rlim_cur = ours.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &ours), 0);
    if (ours.rlim_cur < kIdleConnections + kSlowConnections + 256)
        GTEST_SKIP() << "this process may open only " << ours.rlim_cur << " files";

    std::vector<UniqueFd> flood;
    for (int i = 0; i < kIdleConnections; ++i) {
        if (UniqueFd fd = connectTo(port))
            flood.push_back(std::move(fd));
    }
    const std::string halfHead = "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nX-Slow: ";
    for (int i = 0; i < kSlowConnections; ++i) {
        UniqueFd fd = connectTo(port);
        if (fd && ::send(fd.get(), halfHead.data(), halfHead.size(), MSG_NOSIGNAL) > 0)
            flood.push_back(std::move(fd));
    }
    ASSERT_GT(flood.size(), static_cast<std::size_t>(kIdleConnections)) << "the flood did not connect";

    // Bounded however many came: no thread and at most one descriptor per connection, within the cap.
    const long threads = statusField(helper.pid(), "Threads");
    const long descriptors = openDescriptors(helper.pid());
    EXPECT_GT(threads, 0);
    EXPECT_LE(threads, 100);
    EXPECT_LT(descriptors, 1024 - 128);

    // A newcomer is served, the card is still there, and it still signs.
    const auto health = testsupport::httpRequest(port, "GET", "/api/health", {}, {}, 10s);
    EXPECT_EQ(health.status, 200) << health.body;
    const auto readers = testsupport::httpRequest(port, "GET", "/api/readers", {}, {}, 10s);
    EXPECT_NE(readers.body.find(R"("label":"KART")"), std::string::npos) << readers.body;
    const std::string content = "<kvx>taşkın</kvx>";
    const auto signedDoc =
        testsupport::httpRequest(port, "POST", "/api/sign", {{"Content-Type", "application/json"}},
                                 R"({"contentXmlBase64":")" + platform::codec::base64Encode(content) +
                                     R"(","slotId":)" + std::to_string(token.slot) + R"(,"pin":"1234"})",
                                 30s);
    ASSERT_EQ(signedDoc.status, 200) << signedDoc.body;
    const std::string marker = R"("sgnBase64":")";
    const auto at = signedDoc.body.find(marker);
    ASSERT_NE(at, std::string::npos);
    std::string sgn = signedDoc.body.substr(at + marker.size());
    sgn.resize(sgn.find('"'));
    ASSERT_TRUE(platform::codec::base64DecodeInPlace(sgn));
    EXPECT_EQ(testsupport::opensslVerifiedSigners(dir.path(), sgn, content, caPem), 1);

    flood.clear();
    EXPECT_EQ(helper.stop(), 0);
    EXPECT_EQ(helper.logText().find("listelenemedi"), std::string::npos) << helper.logText();
}

} // namespace
} // namespace tarvikvx
