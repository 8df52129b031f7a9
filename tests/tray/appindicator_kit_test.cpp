// The AppIndicator kit on a private session bus (its own dbus-daemon) with a minimal
// StatusNotifierWatcher played by the test, and GTK on a private X server (Xvfb). The test reads
// the exported menu over D-Bus as a desktop's tray would, and clicks items through the same
// com.canonical.dbusmenu Event call a tray host makes.

#include <gtest/gtest.h>

#if !defined(__APPLE__)

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gio/gio.h>

#include "support/temp_dir.hpp"
#include "tray_test_support.hpp"
#include "tray/appindicator_kit.hpp"
#include "tray/kit_choice.hpp"
#include "tray/memory_kit.hpp"
#include "tray/recording_kit.hpp"
#include "tray/tray_driver.hpp"

extern char** environ;

namespace tarvikvx::tray {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Sets an environment variable for the test's life.
class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name)
    {
        if (const char* old = std::getenv(name))
            old_ = old;
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnv()
    {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

// A program the test started; ended by its pid when the test is done.
class Child {
public:
    Child() = default;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    // Starts argv with its output to /dev/null, except fd 3 when given.
    bool start(const std::vector<std::string>& argv, int fd3 = -1)
    {
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        if (fd3 >= 0)
            posix_spawn_file_actions_adddup2(&fa, fd3, 3);
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        const int rc = posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        if (rc != 0)
            pid_ = -1;
        return rc == 0;
    }

private:
    pid_t pid_ = -1;
};

bool onPath(const std::string& program)
{
    const char* path = std::getenv("PATH");
    std::string rest = path ? path : "";
    std::size_t start = 0;
    while (start <= rest.size()) {
        const std::size_t end = rest.find(':', start);
        const std::string dir = rest.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!dir.empty() && ::access((fs::path(dir) / program).c_str(), X_OK) == 0)
            return true;
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return false;
}

// GLib and GTK are not built with ThreadSanitizer: their own locks are invisible to it, so it
// reports their worker thread's every access. The kit's logic runs instrumented in the recording-kit
// tests; here only the uninstrumented toolkit would be judged.
#if defined(__SANITIZE_THREAD__)
#define SKIP_UNDER_TSAN() GTEST_SKIP() << "GLib's locks are invisible to ThreadSanitizer"
#else
#define SKIP_UNDER_TSAN() (void)0
#endif

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 20s)
{
    return RecordingKit::eventually(condition, timeout);
}

// A private session bus.
struct PrivateBus {
    testsupport::TempDir dir;
    Child daemon;
    std::string address;

    bool start()
    {
        const fs::path socket = dir.path() / "bus";
        address = "unix:path=" + socket.string();
        if (!daemon.start({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + address}))
            return false;
        return eventually([&] { return fs::exists(socket); }, 10s);
    }
};

// A private X display for GTK.
struct PrivateDisplay {
    Child server;
    std::string display;

    bool start()
    {
        int fds[2];
        if (::pipe(fds) != 0)
            return false;
        const bool started = server.start({"Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "640x480x24"}, fds[1]);
        ::close(fds[1]);
        std::string number;
        char c = 0;
        // Xvfb writes the display number and a line feed once it accepts clients.
        while (started && ::read(fds[0], &c, 1) == 1 && c != '\n')
            number.push_back(c);
        ::close(fds[0]);
        if (number.empty())
            return false;
        display = ":" + number;
        return true;
    }
};

GDBusConnection* connectTo(const std::string& address)
{
    return g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
}

// The least a StatusNotifierWatcher does: owns its name, takes registrations and says a host exists.
class MinimalWatcher {
public:
    explicit MinimalWatcher(const std::string& address) : conn_(connectTo(address)) {}
    ~MinimalWatcher()
    {
        if (conn_) {
            if (registration_)
                g_dbus_connection_unregister_object(conn_, registration_);
            g_dbus_connection_close_sync(conn_, nullptr, nullptr);
            g_object_unref(conn_);
        }
        if (info_)
            g_dbus_node_info_unref(info_);
    }

    bool start()
    {
        if (!conn_)
            return false;
        static const char* xml = R"(<node><interface name="org.kde.StatusNotifierWatcher">
            <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
            <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
            <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
            <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
            <property name="ProtocolVersion" type="i" access="read"/>
            <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
            <signal name="StatusNotifierHostRegistered"/>
            </interface></node>)";
        info_ = g_dbus_node_info_new_for_xml(xml, nullptr);
        static const GDBusInterfaceVTable vtable = {&MinimalWatcher::call, &MinimalWatcher::property, nullptr, {}};
        registration_ = g_dbus_connection_register_object(conn_, "/StatusNotifierWatcher", info_->interfaces[0],
                                                          &vtable, this, nullptr, nullptr);
        GVariant* reply = g_dbus_connection_call_sync(
            conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
            g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 0u), G_VARIANT_TYPE("(u)"),
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        if (!reply)
            return false;
        guint32 result = 0;
        g_variant_get(reply, "(u)", &result);
        g_variant_unref(reply);
        return registration_ != 0 && result == 1; // DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER
    }

    // (bus name, object path) of the first registered item.
    std::optional<std::pair<std::string, std::string>> item()
    {
        const std::lock_guard lock(mu_);
        return item_;
    }

private:
    static void call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                     GVariant* params, GDBusMethodInvocation* invocation, gpointer self)
    {
        auto* w = static_cast<MinimalWatcher*>(self);
        if (std::string_view(method) == "RegisterStatusNotifierItem") {
            const gchar* service = nullptr;
            g_variant_get(params, "(&s)", &service);
            std::string path = service && service[0] == '/' ? service : "/StatusNotifierItem";
            std::string name = service && service[0] != '/' ? service : sender;
            const std::lock_guard lock(w->mu_);
            if (!w->item_)
                w->item_ = std::make_pair(name, path);
        }
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }

    static GVariant* property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                              gpointer)
    {
        const std::string_view n(name);
        if (n == "IsStatusNotifierHostRegistered")
            return g_variant_new_boolean(TRUE);
        if (n == "ProtocolVersion")
            return g_variant_new_int32(0);
        return g_variant_new_strv(nullptr, 0);
    }

    GDBusConnection* conn_ = nullptr;
    GDBusNodeInfo* info_ = nullptr;
    guint registration_ = 0;
    std::mutex mu_;
    std::optional<std::pair<std::string, std::string>> item_;
};

// One entry of the exported menu.
struct Exported {
    int id = 0;
    std::string label;
    bool visible = true;
    bool enabled = true;
    std::optional<int> toggleState;
};

// The tray host's side: reads the item's menu and clicks in it.
class TrayHost {
public:
    TrayHost(const std::string& address, std::string name, std::string path)
        : conn_(connectTo(address)), name_(std::move(name)), path_(std::move(path))
    {
    }
    ~TrayHost()
    {
        if (conn_) {
            g_dbus_connection_close_sync(conn_, nullptr, nullptr);
            g_object_unref(conn_);
        }
    }

    std::string menuPath()
    {
        GVariant* reply = g_dbus_connection_call_sync(
            conn_, name_.c_str(), path_.c_str(), "org.freedesktop.DBus.Properties", "Get",
            g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"), G_VARIANT_TYPE("(v)"),
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        if (!reply)
            return {};
        GVariant* inner = nullptr;
        g_variant_get(reply, "(v)", &inner);
        std::string path = g_variant_get_string(inner, nullptr);
        g_variant_unref(inner);
        g_variant_unref(reply);
        return path;
    }

    std::vector<Exported> layout(const std::string& menu)
    {
        std::vector<Exported> out;
        const gchar* props[] = {nullptr};
        GVariant* reply = g_dbus_connection_call_sync(
            conn_, name_.c_str(), menu.c_str(), "com.canonical.dbusmenu", "GetLayout",
            g_variant_new("(ii^as)", 0, -1, props), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        if (!reply)
            return out;
        GVariant* root = g_variant_get_child_value(reply, 1);
        GVariant* children = g_variant_get_child_value(root, 2);
        for (gsize i = 0; i < g_variant_n_children(children); ++i) {
            GVariant* boxed = g_variant_get_child_value(children, i);
            GVariant* child = g_variant_get_variant(boxed);
            Exported e;
            GVariant* properties = nullptr;
            g_variant_get(child, "(i@a{sv}@av)", &e.id, &properties, nullptr);
            const gchar* label = nullptr;
            if (g_variant_lookup(properties, "label", "&s", &label))
                e.label = label;
            gboolean flag = TRUE;
            if (g_variant_lookup(properties, "visible", "b", &flag))
                e.visible = flag;
            if (g_variant_lookup(properties, "enabled", "b", &flag))
                e.enabled = flag;
            gint32 toggle = 0;
            if (g_variant_lookup(properties, "toggle-state", "i", &toggle))
                e.toggleState = toggle;
            out.push_back(std::move(e));
            g_variant_unref(properties);
            g_variant_unref(child);
            g_variant_unref(boxed);
        }
        g_variant_unref(children);
        g_variant_unref(root);
        g_variant_unref(reply);
        return out;
    }

    bool click(const std::string& menu, int id)
    {
        GVariant* reply = g_dbus_connection_call_sync(
            conn_, name_.c_str(), menu.c_str(), "com.canonical.dbusmenu", "Event",
            g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr, G_DBUS_CALL_FLAGS_NONE,
            5000, nullptr, nullptr);
        if (reply)
            g_variant_unref(reply);
        return reply != nullptr;
    }

private:
    GDBusConnection* conn_;
    std::string name_;
    std::string path_;
};

std::optional<Exported> find(const std::vector<Exported>& items, const std::string& label)
{
    for (const Exported& e : items)
        if (e.label == label)
            return e;
    return std::nullopt;
}

TEST(AppIndicatorKit, WithoutAReachableBusTheHeadlessKitIsChosen)
{
    SKIP_UNDER_TSAN();
    testsupport::TempDir runtime;
    const ScopedEnv noBus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    const ScopedEnv emptyRuntime("XDG_RUNTIME_DIR", runtime.path().string());
    EXPECT_FALSE(statusNotifierWatcherPresent());
    const ScopedEnv deadBus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (runtime.path() / "none").string());
    EXPECT_FALSE(statusNotifierWatcherPresent());
    EXPECT_NE(dynamic_cast<HeadlessKit*>(makeDesktopKit().get()), nullptr);
}

TEST(AppIndicatorKit, IsChosenOnlyWhenAWatcherOwnsItsNameAndShowsTheMenuToTheTray)
{
    SKIP_UNDER_TSAN();
    if (!onPath("dbus-daemon") || !onPath("Xvfb"))
        GTEST_SKIP() << "dbus-daemon and Xvfb are needed (scripts/setup installs them)";
    PrivateBus bus;
    ASSERT_TRUE(bus.start());
    const ScopedEnv busEnv("DBUS_SESSION_BUS_ADDRESS", bus.address);
    testsupport::TempDir home;
    const ScopedEnv dataHome("XDG_DATA_HOME", home.path().string());

    // A bus without a watcher: headless.
    EXPECT_FALSE(statusNotifierWatcherPresent());
    EXPECT_NE(dynamic_cast<HeadlessKit*>(makeDesktopKit().get()), nullptr);

    MinimalWatcher watcher(bus.address);
    ASSERT_TRUE(watcher.start());
    EXPECT_TRUE(statusNotifierWatcherPresent());

    // A watcher but no display: still headless.
    {
        const ScopedEnv noDisplay("DISPLAY", std::nullopt);
        const ScopedEnv noWayland("WAYLAND_DISPLAY", std::nullopt);
        // GTK opens its display once per process, so this is only checked before it ever has.
        if (!std::getenv("DISPLAY"))
            EXPECT_NE(dynamic_cast<HeadlessKit*>(makeDesktopKit().get()), nullptr);
    }

    PrivateDisplay display;
    ASSERT_TRUE(display.start());
    const ScopedEnv displayEnv("DISPLAY", display.display);
    const std::shared_ptr<Kit> kit = makeDesktopKit();
    ASSERT_NE(dynamic_cast<AppIndicatorKit*>(kit.get()), nullptr);

    std::atomic<int> quits{0};
    std::atomic<int> telemetryOff{0};
    TrayCallbacks cb;
    cb.Status = std::make_shared<testing::FakeStatus>(testing::readyStatus(0));
    cb.TelemetryEnabled = [] { return true; };
    cb.OnSetTelemetry = [&](bool on) {
        if (!on)
            ++telemetryOff;
    };
    cb.OnQuit = [&] { ++quits; };

    // The tray host works from another thread while GTK's loop holds this one, as the main thread.
    std::vector<Exported> seen;
    std::vector<Exported> afterToggle;
    std::string failure;
    std::jthread host([&] {
        const auto fail = [&](std::string what) {
            failure = std::move(what);
            kit->quit();
        };
        if (!eventually([&] { return watcher.item().has_value(); }))
            return fail("the item never registered with the watcher");
        const auto [name, path] = *watcher.item();
        TrayHost tray(bus.address, name, path);
        std::string menu;
        if (!eventually([&] { return !(menu = tray.menuPath()).empty(); }))
            return fail("the item has no menu");
        if (!eventually([&] { return find(seen = tray.layout(menu), "Çıkış").has_value(); }))
            return fail("the menu never showed its items");
        const auto checkbox = find(seen, "Anonim kullanım istatistiği gönder");
        if (!checkbox || !tray.click(menu, checkbox->id))
            return fail("the checkbox could not be clicked");
        if (!eventually([&] { return telemetryOff == 1; }))
            return fail("the checkbox click did not reach its setter");
        if (!eventually([&] {
                const auto now = find(afterToggle = tray.layout(menu), "Anonim kullanım istatistiği gönder");
                return now && now->toggleState == 0;
            }))
            return fail("the checkbox still shows its mark");
        if (!tray.click(menu, find(seen, "Çıkış")->id))
            return fail("Quit could not be clicked");
    });
    TrayDriver driver(kit, cb);
    driver.Run(); // returns once Quit ended the GTK loop
    host.join();
    ASSERT_EQ(failure, "");
    EXPECT_EQ(quits, 1);
    EXPECT_EQ(telemetryOff, 1);

    const auto status = find(seen, "⚠ Kart yok");
    ASSERT_TRUE(status.has_value());
    EXPECT_FALSE(status->enabled);
    const auto cert = find(seen, "Sertifika uyarısı");
    ASSERT_TRUE(cert.has_value());
    EXPECT_FALSE(cert->visible);
    const auto checkbox = find(seen, "Anonim kullanım istatistiği gönder");
    ASSERT_TRUE(checkbox.has_value());
    EXPECT_EQ(checkbox->toggleState, 1);
    const auto shell = find(seen, "Sağ tık menüsünü göster");
    ASSERT_TRUE(shell.has_value());
    EXPECT_FALSE(shell->visible);
    // The status image was written where the item's icon theme path points.
    EXPECT_FALSE(fs::is_empty(home.path() / "TarviKvx" / "tray-icons"));
}

} // namespace
} // namespace tarvikvx::tray

#endif // !__APPLE__
