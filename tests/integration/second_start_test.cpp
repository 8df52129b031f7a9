// A second start of the real executable while a helper serves the port, as from the applications
// menu: nothing new opens, and the desktop user is told that the helper runs and where its log is.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "notification_recorder.hpp"
#include "support/helper_process.hpp"
#include "support/http_client.hpp"

namespace tarvikvx {
namespace {

using namespace std::chrono_literals;
using testsupport::HelperOptions;
using testsupport::HelperProcess;

TEST(SecondStart, TellsTheDesktopUserThatTheHelperRunsOrWhyNoneStartedWithTheLogsPlace)
{
    const testsupport::NotificationRecorder desktop;
    ASSERT_TRUE(desktop.ready());
    HelperProcess first = HelperProcess::start({.appsettings = testsupport::kSettingsOnFreePort});
    const std::string settings = R"({"TarviKvxService":{"Port":)" + std::to_string(first.port()) + "}}";

    HelperProcess second =
        HelperProcess::start({.appsettings = settings, .env = {desktop.busVariable()}, .waitHealthy = false});
    EXPECT_EQ(second.waitExit(20s), 1);
    // Still the first one answers, and only the first one.
    EXPECT_EQ(testsupport::httpRequest(first.port(), "GET", "/api/health").status, 200);
    std::vector<testsupport::ReceivedNotification> got = desktop.received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].appName, "Tarvi KVX Helper");
    EXPECT_EQ(got[0].summary, "Tarvi KVX Helper çalışıyor");
    EXPECT_EQ(got[0].body,
              "Saat yanındaki ikon üzerinden ayarlara ulaşabilirsin. "
              "Günlük: ~/.local/state/TarviKvx/helper.log");
    EXPECT_EQ(first.stop(), 0);

    // The port held by a program that is not a helper: the start failure, with the same log place.
    const int busy = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(busy, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(busy, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(busy, 4), 0);
    ASSERT_EQ(::getsockname(busy, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const std::string taken = R"({"TarviKvxService":{"Port":)" + std::to_string(ntohs(addr.sin_port)) + "}}";
    HelperProcess blocked =
        HelperProcess::start({.appsettings = taken, .env = {desktop.busVariable()}, .waitHealthy = false});
    EXPECT_EQ(blocked.waitExit(20s), 1);
    ::close(busy);
    got = desktop.received();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].summary, "Tarvi KVX Helper başlatılamadı.");
    EXPECT_EQ(got[1].body, "Günlük: ~/.local/state/TarviKvx/helper.log");
}

} // namespace
} // namespace tarvikvx
