// Notifications against a real notification daemon (dunst) on a private session bus and display:
// what the daemon received is read back from it (dunstctl history), the sender is read off the bus
// (dbus-monitor), and a click on the notification's action is made through the daemon itself.

#include <gtest/gtest.h>

#if !defined(__APPLE__)

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "support/desktop_session.hpp"
#include "support/json_text.hpp"
#include "support/temp_dir.hpp"
#include "support/text_search.hpp"
#include "support/wait.hpp"
#include "ui/notification_service.hpp"

namespace tarvikvx::ui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::ScopedEnv;

platform::process::RunResult run(const std::vector<std::string>& argv)
{
    const auto ran = platform::process::systemRunner().run(argv);
    return ran ? *ran : platform::process::RunResult{127, ran.error().text()};
}

// One notification as the daemon keeps it in its history.
struct Received {
    std::string appName, summary, body, iconPath;
};

std::vector<Received> daemonHistory()
{
    std::vector<Received> out;
    const auto ran = run({"dunstctl", "history"});
    if (ran.exitStatus != 0)
        return out;
    const auto doc = testsupport::parseJsonOrDiscarded(ran.output);
    if (doc.is_discarded() || !doc.contains("data") || doc["data"].empty())
        return out;
    const auto field = [](const nlohmann::json& n, const char* name) {
        return n.contains(name) ? n[name].value("data", std::string{}) : std::string{};
    };
    for (const auto& n : doc["data"][0])
        out.push_back({field(n, "appname"), field(n, "summary"), field(n, "body"), field(n, "icon_path")});
    return out;
}

// A desktop session with dunst as its notification daemon, the helper's icon findable by name.
class NotificationDaemon : public ::testing::Test {
protected:
    void SetUp() override
    {
#if defined(__SANITIZE_THREAD__)
        GTEST_SKIP() << "GLib's locks are invisible to ThreadSanitizer";
#endif
        for (const char* tool : {"dbus-daemon", "Xvfb", "dunst", "dunstctl", "dbus-monitor", "dbus-send"})
            if (!testsupport::onPath(tool))
                GTEST_SKIP() << tool << " is needed (scripts/setup installs dbus-daemon, xvfb and dunst)";
        ASSERT_TRUE(bus.start());
        ASSERT_TRUE(display.start());
        busEnv.emplace("DBUS_SESSION_BUS_ADDRESS", bus.address);
        displayEnv.emplace("DISPLAY", display.display);
        configEnv.emplace("XDG_CONFIG_HOME", (home.path() / "config").string());

        fs::create_directories(home.path() / "icons");
        fs::copy_file(fs::path(TARVIKVX_SOURCE_DIR) / "packaging" / "icons" / "tarvikvx-helper.png", iconFile());
        fs::create_directories(home.path() / "config" / "dunst");
        std::ofstream(home.path() / "config" / "dunst" / "dunstrc")
            << "[global]\n    icon_path = " << (home.path() / "icons").string() << "\n";

        // Every Notify call on the bus, with its sender.
        ASSERT_TRUE(
            monitor.start({"dbus-monitor", "--address", bus.address, "interface='org.freedesktop.Notifications'"}, -1,
                          monitorLog().string()));
        ASSERT_TRUE(testsupport::pollUntil(
            [&] { return testsupport::readText(monitorLog()).find("NameAcquired") != std::string::npos; }, 10s));
        ASSERT_TRUE(daemon.start({"dunst"}, -1, (home.path() / "dunst.log").string()));
        ASSERT_TRUE(testsupport::pollUntil([] { return run({"dunstctl", "count"}).exitStatus == 0; }, 10s, 50ms));
    }

    fs::path iconFile() const { return home.path() / "icons" / "tarvikvx-helper.png"; }
    fs::path monitorLog() const { return home.path() / "monitor.log"; }

    // The Notify calls the bus carried: sender, application name, and whether a "default" action
    // was offered.
    struct NotifyCall {
        std::string sender, appName;
        bool offersAction = false;
    };
    std::vector<NotifyCall> notifyCalls() const
    {
        std::vector<NotifyCall> out;
        const std::string call =
            R"re(method call .* sender=(\S+) -> destination=org\.freedesktop\.Notifications .*member=Notify\n\s+string "([^"]*)"([^]*?)int32 -1)re";
        for (const auto& m : testsupport::searchAll(testsupport::readText(monitorLog()), call))
            out.push_back({m[1], m[2], m[3].find("string \"default\"") != std::string::npos});
        return out;
    }

    // The process behind a bus name, as the bus tells it.
    std::string processOf(const std::string& name) const
    {
        const auto ran =
            run({"dbus-send", "--bus=" + bus.address, "--print-reply", "--dest=org.freedesktop.DBus",
                 "/org/freedesktop/DBus", "org.freedesktop.DBus.GetConnectionUnixProcessID", "string:" + name});
        const auto m = testsupport::searchFirst(ran.output, R"(uint32 (\d+))");
        return m ? (*m)[1] : "";
    }

    testsupport::TempDir home;
    testsupport::PrivateBus bus;
    testsupport::PrivateDisplay display;
    std::optional<ScopedEnv> busEnv, displayEnv, configEnv;
    testsupport::Child monitor;
    testsupport::Child daemon;
};

TEST_F(NotificationDaemon, ComesFromTheHelperWithItsNameIconAndTextAndItsLinkOpensOnClick)
{
    std::mutex mu;
    std::vector<std::string> opened;
    NotificationService service([&](std::string_view address) {
        const std::lock_guard lock(mu);
        opened.emplace_back(address);
        return platform::ok();
    });
    const std::string link = "https://tarvikvx.example/tarvi-sertifika-bulunamadi";
    ASSERT_TRUE(
        service.notify("Sertifikanın süresi doluyor", "Kartındaki sertifikanın süresi 7 gün sonra doluyor.", link));

    // The user clicks the notification once it is on the screen.
    ASSERT_TRUE(testsupport::pollUntil([] { return run({"dunstctl", "count", "displayed"}).output.starts_with("1"); },
                                       10s, 50ms));
    ASSERT_EQ(run({"dunstctl", "action", "0"}).exitStatus, 0);
    ASSERT_TRUE(testsupport::pollUntil(
        [&] {
            const std::lock_guard lock(mu);
            return !opened.empty();
        },
        10s));
    {
        const std::lock_guard lock(mu);
        EXPECT_EQ(opened, std::vector<std::string>{link});
    }

    ASSERT_TRUE(service.notify("Tarvi KVX Helper aktif", "Saat yanındaki ikon üzerinden ayarlara ulaşabilirsin."));
    ASSERT_EQ(run({"dunstctl", "close-all"}).exitStatus, 0);
    std::vector<Received> history;
    ASSERT_TRUE(testsupport::pollUntil([&] { return (history = daemonHistory()).size() == 2; }, 10s, 50ms));
    // The history lists the newest first.
    const Received& plain = history[0];
    const Received& linked = history[1];
    EXPECT_EQ(linked.summary, "Sertifikanın süresi doluyor");
    EXPECT_EQ(linked.body, "Kartındaki sertifikanın süresi 7 gün sonra doluyor.");
    EXPECT_EQ(plain.summary, "Tarvi KVX Helper aktif");
    EXPECT_EQ(plain.body, "Saat yanındaki ikon üzerinden ayarlara ulaşabilirsin.");
    for (const Received& r : history) {
        EXPECT_EQ(r.appName, "Tarvi KVX Helper");
        EXPECT_EQ(fs::path(r.iconPath), iconFile()); // the icon's name found in the daemon's icon path
    }

    // Both calls came from this process's own connection; only the one with a link offers the action.
    const auto calls = notifyCalls();
    ASSERT_EQ(calls.size(), 2u);
    for (const NotifyCall& c : calls) {
        EXPECT_EQ(processOf(c.sender), std::to_string(::getpid()));
        EXPECT_EQ(c.appName, "Tarvi KVX Helper");
    }
    EXPECT_TRUE(calls[0].offersAction);
    EXPECT_FALSE(calls[1].offersAction);
}

TEST(NotificationService, WithoutASessionBusTheErrorIsReturned)
{
    testsupport::TempDir runtime;
    const ScopedEnv deadBus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (runtime.path() / "none").string());
    NotificationService service([](std::string_view) { return platform::ok(); });
    const auto sent = service.notify("T", "M");
    ASSERT_FALSE(sent);
    EXPECT_TRUE(sent.error().text().starts_with("org.freedesktop.Notifications: session bus: ")) << sent.error().text();
}

} // namespace
} // namespace tarvikvx::ui

#endif // !__APPLE__
