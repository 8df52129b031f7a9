// The AppIndicator kit on a private session bus (its own dbus-daemon) with a minimal
// StatusNotifierWatcher played by the test or the real xfce4-panel, and GTK on a private X server
// (Xvfb). The test reads
// the exported menu over D-Bus as a desktop's tray would, and clicks items through the same
// com.canonical.dbusmenu Event call a tray host makes.

#include <gtest/gtest.h>

#if !defined(__APPLE__)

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

#include "support/desktop_session.hpp"
#include "support/temp_dir.hpp"
#include "tray/appindicator_kit.hpp"
#include "tray/kit_choice.hpp"
#include "tray/memory_kit.hpp"
#include "tray/recording_kit.hpp"
#include "tray/tray_driver.hpp"
#include "tray_test_support.hpp"

namespace tarvikvx::tray {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testsupport::Child;
using testsupport::onPath;
using testsupport::PrivateBus;
using testsupport::PrivateDisplay;
using testsupport::ScopedEnv;

// GLib and GTK are not built with ThreadSanitizer: their own locks are invisible to it, so it
// reports their worker thread's every access. The kit's logic runs instrumented in the recording-kit
// tests; here only the uninstrumented toolkit would be judged.
#if defined(__SANITIZE_THREAD__)
#define SKIP_UNDER_TSAN() GTEST_SKIP() << "GLib's locks are invisible to ThreadSanitizer"
#else
// Expands to a no-op expression so every test can still write SKIP_UNDER_TSAN(); as a statement,
// just as the skipping form is used.
#define SKIP_UNDER_TSAN() (void)0
#endif

// GTK opens its display once per process and ends the process when that display goes away, so
// every test of this program shares one private display that lives as long as the program.
const std::string& sharedDisplay()
{
    // Function-local statics are built once, on first call, even when that call comes from several
    // threads; the display then lives until static destruction at program exit.
    static PrivateDisplay display;
    // start() is tried only once: if it fails, every later call returns the empty string, and the
    // tests that need a display assert that it is not empty.
    static const bool started = display.start();
    static const std::string none;
    return started ? display.display : none;
}

// Forwards to RecordingKit::eventually with a 20 second default; the panel test passes 30s because
// a real panel takes longer to register the item.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 20s)
{
    return RecordingKit::eventually(condition, timeout);
}

// Opens a fresh connection of its own rather than the process's shared session bus. The two flags
// make it authenticate and join the message bus, so it gets a unique name and can call the daemon.
// Any error is dropped and null comes back, and the caller owns the connection and must close and
// unref it.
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
    // Connects at once but exports nothing; start() must run before any item can register, and
    // conn_ may be null if the bus was unreachable.
    explicit MinimalWatcher(const std::string& address) : conn_(connectTo(address)) {}
    ~MinimalWatcher()
    {
        if (conn_) {
            // The object is unregistered while the connection is still open, then the connection
            // is closed and released; info_ is released last.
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
        // A failed connection makes start() fail without touching info_ or registration_.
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
        // The vtable is static because GDBus keeps its address for as long as the object is
        // registered. It has no set_property entry, so every property is read-only, and this is
        // the user data passed to call and property.
        static const GDBusInterfaceVTable vtable = {&MinimalWatcher::call, &MinimalWatcher::property, nullptr, {}};
        // The object is exported before the name is requested, so any client that sees the name
        // owned can already call /StatusNotifierWatcher.
        registration_ = g_dbus_connection_register_object(conn_, "/StatusNotifierWatcher", info_->interfaces[0],
                                                          &vtable, this, nullptr, nullptr);
        // Flags 0 ask for the name without replacing an owner. If another watcher already holds
        // it, the daemon queues this request and replies 2, and start() then fails.
        GVariant* reply =
            g_dbus_connection_call_sync(conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                        "RequestName", g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 0u),
                                        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        if (!reply)
            return false;
        guint32 result = 0;
        g_variant_get(reply, "(u)", &result);
        g_variant_unref(reply);
        // Only reply 1 counts; queued, exists and already-owner all make start() return false, as
        // does a failed registration.
        return registration_ != 0 && result == 1; // DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER
    }

    // (bus name, object path) of the first registered item.
    std::optional<std::pair<std::string, std::string>> item()
    {
        // call and item() can run on different threads (the dispatching main loop versus the
        // polling host thread), so both go through mu_ and item() returns a copy.
        const std::lock_guard lock(mu_);
        return item_;
    }

private:
    static void call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                     GVariant* params, GDBusMethodInvocation* invocation, gpointer self)
    {
        auto* w = static_cast<MinimalWatcher*>(self);
        // The single argument is either a bus name or an object path. For "/org/x/Item" from
        // sender ":1.5" the pair is (":1.5", "/org/x/Item"); for ":1.9" it is (":1.9",
        // "/StatusNotifierItem").
        if (std::string_view(method) == "RegisterStatusNotifierItem") {
            const gchar* service = nullptr;
            // "&s" borrows the string from params, so nothing is freed here.
            g_variant_get(params, "(&s)", &service);
            std::string path = service && service[0] == '/' ? service : "/StatusNotifierItem";
            std::string name = service && service[0] != '/' ? service : sender;
            const std::lock_guard lock(w->mu_);
            // Only the first registration is kept; later ones are answered but ignored.
            if (!w->item_)
                w->item_ = std::make_pair(name, path);
        }
        // Every method, RegisterStatusNotifierHost included, gets an empty reply.
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }

    static GVariant* property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                              gpointer)
    {
        const std::string_view n(name);
        // The watcher always claims a host exists, which an item needs before it shows itself.
        if (n == "IsStatusNotifierHostRegistered")
            return g_variant_new_boolean(TRUE);
        if (n == "ProtocolVersion")
            return g_variant_new_int32(0);
        // RegisteredStatusNotifierItems, and any other name, reads as an empty list whatever has
        // registered.
        return g_variant_new_strv(nullptr, 0);
    }

    GDBusConnection* conn_ = nullptr;
    GDBusNodeInfo* info_ = nullptr;
    guint registration_ = 0;
    std::mutex mu_;
    // Guarded by mu_.
    std::optional<std::pair<std::string, std::string>> item_;
};

// One entry of the exported menu.
struct Exported {
    // Absent properties keep these defaults, which match dbusmenu's defaults of visible and
    // enabled. toggleState stays empty for entries that have no toggle.
    int id = 0;
    std::string label;
    bool visible = true;
    bool enabled = true;
    std::optional<int> toggleState;
};

// The tray host's side: reads the item's menu and clicks in it.
class TrayHost {
public:
    // name and path address the item whose menu is read. The host has its own connection, separate
    // from the watcher's.
    TrayHost(const std::string& address, std::string name, std::string path)
        : conn_(connectTo(address)), name_(std::move(name)), path_(std::move(path))
    {}
    ~TrayHost()
    {
        if (conn_) {
            g_dbus_connection_close_sync(conn_, nullptr, nullptr);
            g_object_unref(conn_);
        }
    }

    std::string menuPath()
    {
        // Reads the item's Menu property. Its value is an object path, which g_variant_get_string
        // accepts. Any failed call yields "", so callers poll until the path is non-empty.
        GVariant* reply =
            g_dbus_connection_call_sync(conn_, name_.c_str(), path_.c_str(), "org.freedesktop.DBus.Properties", "Get",
                                        g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"),
                                        G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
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
        // An empty, null-terminated list: GetLayout then returns every property.
        const gchar* props[] = {nullptr};
        // Parent 0 is the root and depth -1 is unlimited. The reply is (u(ia{sv}av)): child 1 is
        // the root tuple and its child 2 the array of boxed children. Only top-level entries are
        // read here.
        GVariant* reply = g_dbus_connection_call_sync(conn_, name_.c_str(), menu.c_str(), "com.canonical.dbusmenu",
                                                      "GetLayout", g_variant_new("(ii^as)", 0, -1, props), nullptr,
                                                      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        // A failed call, for example before the menu is exported, gives an empty list.
        if (!reply)
            return out;
        GVariant* root = g_variant_get_child_value(reply, 1);
        GVariant* children = g_variant_get_child_value(root, 2);
        for (gsize i = 0; i < g_variant_n_children(children); ++i) {
            GVariant* boxed = g_variant_get_child_value(children, i);
            GVariant* child = g_variant_get_variant(boxed);
            Exported e;
            GVariant* properties = nullptr;
            // nullptr for the av skips each entry's own submenu children.
            g_variant_get(child, "(i@a{sv}@av)", &e.id, &properties, nullptr);
            const gchar* label = nullptr;
            if (g_variant_lookup(properties, "label", "&s", &label))
                e.label = label;
            // flag is shared between the two lookups, but each field is assigned only when its own
            // lookup succeeds, so a missing enabled never inherits visible's value.
            gboolean flag = TRUE;
            if (g_variant_lookup(properties, "visible", "b", &flag))
                e.visible = flag;
            if (g_variant_lookup(properties, "enabled", "b", &flag))
                e.enabled = flag;
            gint32 toggle = 0;
            // dbusmenu uses 1 for checked and 0 for unchecked; the test expects 1 before the
            // checkbox click and 0 after.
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
        // Sends Event(id, "clicked", int32 0, timestamp 0). True means only that the call was
        // answered; its effect reaches the callbacks later, so callers poll for it.
        GVariant* reply =
            g_dbus_connection_call_sync(conn_, name_.c_str(), menu.c_str(), "com.canonical.dbusmenu", "Event",
                                        g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr,
                                        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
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
    // Exact label match; with duplicate labels the first entry wins, returned as a copy.
    for (const Exported& e : items)
        if (e.label == label)
            return e;
    return std::nullopt;
}

TEST(AppIndicatorKit, WithoutAReachableBusTheHeadlessKitIsChosen)
{
    SKIP_UNDER_TSAN();
    testsupport::TempDir runtime;
    // With no bus address and a runtime dir that is empty, there is nowhere to find a session bus.
    const ScopedEnv noBus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    const ScopedEnv emptyRuntime("XDG_RUNTIME_DIR", runtime.path().string());
    EXPECT_FALSE(statusNotifierWatcherPresent());
    // An address that names a socket which does not exist must also count as no watcher.
    const ScopedEnv deadBus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (runtime.path() / "none").string());
    EXPECT_FALSE(statusNotifierWatcherPresent());
    // The kit is checked by its dynamic type only; the temporary shared_ptr is released at the end
    // of the line.
    EXPECT_NE(dynamic_cast<HeadlessKit*>(makeDesktopKit().get()), nullptr);
}

TEST(AppIndicatorKit, IsChosenWithABusAndADisplayAndShowsTheMenuToAWatcherThatAppearsLater)
{
    SKIP_UNDER_TSAN();
    if (!onPath("dbus-daemon") || !onPath("Xvfb"))
        GTEST_SKIP() << "dbus-daemon and Xvfb are needed (scripts/setup installs them)";
    PrivateBus bus;
    ASSERT_TRUE(bus.start());
    const ScopedEnv busEnv("DBUS_SESSION_BUS_ADDRESS", bus.address);
    testsupport::TempDir home;
    const ScopedEnv dataHome("XDG_DATA_HOME", home.path().string());
    // The private bus is up but nothing owns the watcher name yet, because MinimalWatcher has not
    // been started.
    EXPECT_TRUE(sessionBusReachable());
    EXPECT_FALSE(statusNotifierWatcherPresent());

    // A bus but no display: headless.
    {
        // With neither variable set, GTK has no display to open.
        const ScopedEnv noDisplay("DISPLAY", std::nullopt);
        const ScopedEnv noWayland("WAYLAND_DISPLAY", std::nullopt);
        // GTK opens its display once per process, so this is only checked before it ever has.
        if (!std::getenv("DISPLAY"))
            EXPECT_NE(dynamic_cast<HeadlessKit*>(makeDesktopKit().get()), nullptr);
    }

    // No watcher yet: the tray host of the session starts after the helper.
    MinimalWatcher watcher(bus.address);
    // The shared display must be up, or the kit cannot be built on GTK.
    ASSERT_FALSE(sharedDisplay().empty());
    const ScopedEnv displayEnv("DISPLAY", sharedDisplay());
    // Built only after DISPLAY points at the private server, so the choice can land on the
    // AppIndicator kit.
    const std::shared_ptr<Kit> kit = makeDesktopKit();
    ASSERT_NE(dynamic_cast<AppIndicatorKit*>(kit.get()), nullptr);

    // Atomics because the callbacks run on the GTK thread while the host thread reads the counts.
    std::atomic<int> quits{0};
    std::atomic<int> telemetryOff{0};
    TrayCallbacks cb;
    cb.Status = std::make_shared<testing::FakeStatus>(testing::readyStatus(0));
    // Telemetry starts enabled, so the checkbox shows as checked and one click must call
    // OnSetTelemetry(false).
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
        // Records why the host gave up and quits the kit, so driver.Run() returns instead of
        // waiting forever.
        const auto fail = [&](std::string what) {
            failure = std::move(what);
            kit->quit();
        };
        // The watcher starts two seconds late, so the item first comes up with no watcher and must
        // register once one appears.
        std::this_thread::sleep_for(2s);
        if (!watcher.start())
            return fail("the watcher could not take its name");
        if (!eventually([&] { return watcher.item().has_value(); }))
            return fail("the item never registered with the watcher that came later");
        const auto [name, path] = *watcher.item();
        TrayHost tray(bus.address, name, path);
        std::string menu;
        // Polls because the item may register before its Menu property can be read.
        if (!eventually([&] { return !(menu = tray.menuPath()).empty(); }))
            return fail("the item has no menu");
        // Polls until "Çıkış" is exported; seen keeps that first full layout for the checks made
        // after the loop.
        if (!eventually([&] { return find(seen = tray.layout(menu), "Çıkış").has_value(); }))
            return fail("the menu never showed its items");
        const auto checkbox = find(seen, "Anonim kullanım istatistiği gönder");
        if (!checkbox || !tray.click(menu, checkbox->id))
            return fail("the checkbox could not be clicked");
        // The count must reach exactly 1, so a doubled click handler would time out here.
        if (!eventually([&] { return telemetryOff == 1; }))
            return fail("the checkbox click did not reach its setter");
        // Also waits for the exported toggle-state to drop to 0, not just for the setter to run.
        if (!eventually([&] {
                const auto now = find(afterToggle = tray.layout(menu), "Anonim kullanım istatistiği gönder");
                return now && now->toggleState == 0;
            }))
            return fail("the checkbox still shows its mark");
        // find(seen, "Çıkış") has a value here because the wait above only ended once it did.
        // Clicking Quit is what ends driver.Run().
        if (!tray.click(menu, find(seen, "Çıkış")->id))
            return fail("Quit could not be clicked");
    });
    TrayDriver driver(kit, cb);
    driver.Run(); // returns once Quit ended the GTK loop
    // Joining before reading failure, seen and the counts orders the host thread's writes before
    // the reads below.
    host.join();
    // Checked first, so a failure message from the host thread is reported before the assertions
    // that depend on it.
    ASSERT_EQ(failure, "");
    EXPECT_EQ(quits, 1);
    EXPECT_EQ(telemetryOff, 1);

    // These checks use seen, the layout read before any click.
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

// What the session's StatusNotifierWatcher lists as registered items ("bus name" or "bus name/path").
std::vector<std::string> registeredItems(const std::string& address)
{
    // Asks the real watcher on the bus, not MinimalWatcher; an unreachable bus or a failed call
    // gives an empty list.
    std::vector<std::string> out;
    GDBusConnection* conn = connectTo(address);
    if (!conn)
        return out;
    GVariant* reply = g_dbus_connection_call_sync(
        conn, kStatusNotifierWatcher, "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", kStatusNotifierWatcher, "RegisteredStatusNotifierItems"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (reply) {
        GVariant* inner = nullptr;
        g_variant_get(reply, "(v)", &inner);
        gsize n = 0;
        // g_variant_get_strv returns an array whose strings belong to inner, so they are copied
        // before inner is released and only the array is freed.
        const gchar** names = g_variant_get_strv(inner, &n);
        for (gsize i = 0; i < n; ++i)
            out.emplace_back(names[i]);
        g_free(names);
        g_variant_unref(inner);
        g_variant_unref(reply);
    }
    g_dbus_connection_close_sync(conn, nullptr, nullptr);
    g_object_unref(conn);
    return out;
}

// Joins with single spaces, e.g. {":1.4", ":1.7/path"} gives ":1.4 :1.7/path"; an empty list
// prints "(none)" so the failure message is never blank.
std::string joined(const std::vector<std::string>& items)
{
    std::string out;
    for (const std::string& item : items)
        out += (out.empty() ? "" : " ") + item;
    return out.empty() ? "(none)" : out;
}

// The process that owns a bus name, as the bus itself tells it; 0 when unknown.
pid_t busNameOwnerPid(const std::string& address, const std::string& name)
{
    // The daemon's GetConnectionUnixProcessID takes a unique or well-known name; a failed
    // connection or call gives 0, which matches no process.
    GDBusConnection* conn = connectTo(address);
    if (!conn)
        return 0;
    guint32 pid = 0;
    GVariant* reply = g_dbus_connection_call_sync(
        conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetConnectionUnixProcessID",
        g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (reply) {
        g_variant_get(reply, "(u)", &pid);
        g_variant_unref(reply);
    }
    g_dbus_connection_close_sync(conn, nullptr, nullptr);
    g_object_unref(conn);
    return static_cast<pid_t>(pid);
}

// The bus name of the first listed item that this process registered.
std::optional<std::string> ourItem(const std::string& address, const std::vector<std::string>& items)
{
    for (const std::string& item : items) {
        // Strips any path: ":1.7/org/x" becomes ":1.7", and an entry with no slash is kept whole
        // because find returns npos.
        const std::string name = item.substr(0, item.find('/'));
        // Comparing owner pids with this process skips items that other processes on the bus
        // registered.
        if (busNameOwnerPid(address, name) == ::getpid())
            return name;
    }
    return std::nullopt;
}

// The session's real panel (xfce4-panel, whose notification-area plugin is the StatusNotifierWatcher)
// starts two seconds after the menu, as at login, and is restarted later: each time the item
// registers with it, and while it is gone the menu lives on in memory.
TEST(AppIndicatorKit, ARealPanelThatStartsLaterOrRestartsShowsTheItem)
{
    SKIP_UNDER_TSAN();
    if (!onPath("dbus-daemon") || !onPath("Xvfb") || !onPath("xfce4-panel"))
        GTEST_SKIP() << "dbus-daemon, Xvfb and xfce4-panel are needed (scripts/setup installs them)";
    PrivateBus bus;
    ASSERT_TRUE(bus.start());
    ASSERT_FALSE(sharedDisplay().empty());
    testsupport::TempDir home;
    const ScopedEnv busEnv("DBUS_SESSION_BUS_ADDRESS", bus.address);
    const ScopedEnv displayEnv("DISPLAY", sharedDisplay());
    const ScopedEnv dataHome("XDG_DATA_HOME", home.path().string());
    // The panel keeps its settings (through xfconfd, started on the private bus) in the temp home.
    const ScopedEnv configHome("XDG_CONFIG_HOME", (home.path() / "config").string());
    const ScopedEnv cacheHome("XDG_CACHE_HOME", (home.path() / "cache").string());
    const ScopedEnv homeEnv("HOME", home.path().string());

    // Built with the bus, the display and the temp homes already set in the environment.
    const std::shared_ptr<Kit> kit = makeDesktopKit();
    auto* indicatorKit = dynamic_cast<AppIndicatorKit*>(kit.get());
    ASSERT_NE(indicatorKit, nullptr);

    TrayCallbacks cb;
    cb.Status = std::make_shared<testing::FakeStatus>(testing::readyStatus(1));
    std::string failure;
    std::jthread session([&] {
        std::vector<std::string> firstSeen;
        std::vector<std::string> afterRestart;
        const auto fail = [&](std::string what) {
            failure = std::move(what);
            kit->quit();
        };
        std::this_thread::sleep_for(2s);
        // Before any panel exists the kit must not report itself shown.
        if (indicatorKit->shown())
            return fail("the item was shown before any tray host was there");
        {
            Child panel;
            if (!panel.start({"xfce4-panel", "--disable-wm-check"}, -1, (home.path() / "panel.log").string()))
                return fail("xfce4-panel did not start");
            std::optional<std::string> item;
            // 30s rather than the default 20s, since the panel must start its settings service on
            // the private bus before it can take registrations.
            if (!eventually(
                    [&] { return (item = ourItem(bus.address, firstSeen = registeredItems(bus.address))).has_value(); },
                    30s))
                return fail("the item never registered with the panel that started later; the panel lists: " +
                            joined(firstSeen));
            // The menu behind the item is the one in memory.
            TrayHost tray(bus.address, *item, "/org/ayatana/NotificationItem/tarvikvx_helper");
            // Read once, not polled, since the item has already registered by now.
            const std::string menu = tray.menuPath();
            if (menu.empty() || !find(tray.layout(menu), "Çıkış"))
                return fail("the panel's item has no menu with Quit");
        } // the panel ends here
        // Once the panel is gone the kit must notice and report itself no longer shown.
        if (!eventually([&] { return !indicatorKit->shown(); }))
            return fail("the item stayed up after the panel went away");
        Child panel;
        // The second panel runs until this thread ends.
        if (!panel.start({"xfce4-panel", "--disable-wm-check"}))
            return fail("xfce4-panel did not start again");
        if (!eventually([&] { return ourItem(bus.address, afterRestart = registeredItems(bus.address)).has_value(); },
                        30s))
            return fail("the item did not come back after the panel restarted; the panel lists: " +
                        joined(afterRestart));
        // Checked right after the item is listed again, so the kit's flag must already agree with
        // the watcher.
        if (!indicatorKit->shown())
            return fail("the kit does not know it is shown");
        // Ends driver.Run() on the main thread once every check has passed.
        kit->quit();
    });
    TrayDriver driver(kit, cb);
    driver.Run();
    session.join();
    // failure is read only after the join, so the session thread's last write is seen.
    ASSERT_EQ(failure, "");
}

} // namespace
} // namespace tarvikvx::tray

#endif // !__APPLE__
