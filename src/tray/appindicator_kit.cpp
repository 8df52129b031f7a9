#include "tray/appindicator_kit.hpp"

// Only the builds that found libayatana-appindicator3 and GTK 3 compile this kit.
#if TARVIKVX_HAVE_APPINDICATOR

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include "platform/fs.hpp"
#include "smartlog/logger.hpp"

namespace tarvikvx::tray {

namespace {

template <typename T, void (*Free)(T*)> struct GFree {
    void operator()(T* p) const noexcept { Free(p); }
};
void freeChars(gchar* p) { g_free(p); }
void freeError(GError* e) { g_error_free(e); }
void unrefConnection(GDBusConnection* c) { g_object_unref(c); }
void unrefVariant(GVariant* v) { g_variant_unref(v); }
using GCharsPtr = std::unique_ptr<gchar, GFree<gchar, freeChars>>;
using GErrorPtr = std::unique_ptr<GError, GFree<GError, freeError>>;
using GConnPtr = std::unique_ptr<GDBusConnection, GFree<GDBusConnection, unrefConnection>>;
using GVariantPtr = std::unique_ptr<GVariant, GFree<GVariant, unrefVariant>>;

// A stable file name for an image, so a refresh that sets the same image writes nothing.
std::string iconName(ImageBytes png)
{
    std::uint64_t h = 1469598103934665603ULL; // FNV-1a
    for (const unsigned char b : png) {
        h ^= b;
        h *= 1099511628211ULL;
    }
    return fmt::format("tarvikvx-tray-{:016x}", h);
}

} // namespace

namespace {

// A connection of our own to the desktop's session bus; null when there is none. "autolaunch:" would
// start a bus of our own, which no desktop shares.
GConnPtr connectSessionBus()
{
    GError* raw = nullptr;
    const GCharsPtr address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
    GErrorPtr err(raw);
    if (!address || std::string_view(address.get()).starts_with("autolaunch:"))
        return nullptr;
    raw = nullptr;
    GConnPtr conn(g_dbus_connection_new_for_address_sync(
        address.get(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &raw));
    err.reset(raw);
    return conn;
}

void closeConnection(const GConnPtr& conn)
{
    if (conn)
        g_dbus_connection_close_sync(conn.get(), nullptr, nullptr);
}

} // namespace

bool sessionBusReachable()
{
    const GConnPtr conn = connectSessionBus();
    closeConnection(conn);
    return conn != nullptr;
}

bool statusNotifierWatcherPresent()
{
    const GConnPtr conn = connectSessionBus();
    if (!conn)
        return false;
    GError* raw = nullptr;
    const GVariantPtr reply(
        g_dbus_connection_call_sync(conn.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "NameHasOwner", g_variant_new("(s)", kStatusNotifierWatcher), G_VARIANT_TYPE("(b)"),
                                    G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &raw));
    const GErrorPtr err(raw);
    gboolean owned = FALSE;
    if (reply)
        g_variant_get(reply.get(), "(b)", &owned);
    closeConnection(conn);
    return owned != FALSE;
}

bool initGtk()
{
    // A failure is not kept: GTK tries to open the display again on the next call.
    static bool opened = false;
    if (!opened)
        opened = gtk_init_check(nullptr, nullptr) != FALSE;
    return opened;
}

struct AppIndicatorKit::Gtk {
    struct Entry {
        AppIndicatorKit* kit = nullptr;
        ItemId id = -1;
        GtkWidget* widget = nullptr;
        gulong handler = 0;
        bool checkbox = false;
    };

    AppIndicatorKit* kit = nullptr;
    // Present while a tray host is there; the menu's state is in the kit's memory either way.
    AppIndicator* indicator = nullptr;
    GtkWidget* menu = nullptr;
    std::vector<std::unique_ptr<Entry>> entries; // by ItemId
    std::filesystem::path iconDir;
    std::string iconName;
    GDBusConnection* bus = nullptr;
    guint watch = 0;

    static void activated(GtkMenuItem*, gpointer data)
    {
        auto* e = static_cast<Entry*>(data);
        if (e->checkbox) {
            // GTK has already flipped the mark; the menu flips it itself when it handles the click.
            g_signal_handler_block(e->widget, e->handler);
            gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(e->widget), e->kit->isChecked(e->id));
            g_signal_handler_unblock(e->widget, e->handler);
        }
        e->kit->click(e->id);
    }

    // The item for a tray host that just appeared, built from the menu as it stands. Work queued
    // before this and carried out after it repeats a change already shown, which is harmless.
    void showItem()
    {
        if (indicator)
            return;
        indicator = app_indicator_new("tarvikvx-helper", "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
        menu = gtk_menu_new();
        g_object_ref_sink(menu);
        const std::vector<MenuItem> items = kit->items();
        for (std::size_t id = 0; id < items.size(); ++id)
            addEntry(static_cast<ItemId>(id), items[id]);
        app_indicator_set_menu(indicator, GTK_MENU(menu));
        app_indicator_set_title(indicator, kit->tooltip().c_str());
        iconName.clear();
        setIcon(kit->icon());
        app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
    }

    // The tray host went away: the item goes with it until the next one appears.
    void hideItem()
    {
        entries.clear();
        if (indicator) {
            app_indicator_set_status(indicator, APP_INDICATOR_STATUS_PASSIVE);
            g_object_unref(indicator);
            indicator = nullptr;
        }
        if (menu) {
            gtk_widget_destroy(menu);
            g_object_unref(menu);
            menu = nullptr;
        }
    }

    void addEntry(ItemId id, const MenuItem& item)
    {
        const auto index = static_cast<std::size_t>(id);
        if (index < entries.size() && entries[index]) {
            apply(*entries[index], item);
            return;
        }
        auto e = std::make_unique<Entry>();
        e->kit = kit;
        e->id = id;
        switch (item.kind) {
        case ItemKind::separator:
            e->widget = gtk_separator_menu_item_new();
            break;
        case ItemKind::checkbox:
            e->widget = gtk_check_menu_item_new_with_label(item.title.c_str());
            e->checkbox = true;
            break;
        case ItemKind::item:
            e->widget = gtk_menu_item_new_with_label(item.title.c_str());
            break;
        }
        if (item.kind != ItemKind::separator)
            e->handler = g_signal_connect(e->widget, "activate", G_CALLBACK(&Gtk::activated), e.get());
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), e->widget);
        if (entries.size() <= index)
            entries.resize(index + 1);
        apply(*e, item);
        entries[index] = std::move(e);
    }

    // A status notifier loads icons by name from a folder; each image is written once.
    void setIcon(const std::vector<unsigned char>& bytes)
    {
        if (bytes.empty())
            return;
        const std::string name = tarvikvx::tray::iconName(bytes);
        if (name == iconName)
            return;
        const std::filesystem::path file = iconDir / (name + ".png");
        std::error_code ec;
        if (!std::filesystem::exists(file, ec)) {
            const auto made = platform::fs::createDirs(iconDir, 0700);
            const auto written = made
                ? platform::fs::writeFileAtomic(
                      file, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), 0600)
                : made;
            if (!written) {
                smartlog::logger().Warning("ui", "Menü çubuğu simgesi yazılamadı",
                                           "path=" + file.string() + " err=" + written.error().text());
                return;
            }
        }
        app_indicator_set_icon_theme_path(indicator, iconDir.c_str());
        app_indicator_set_icon_full(indicator, name.c_str(), "Tarvi KVX Helper");
        iconName = name;
    }

    static void watcherAppeared(GDBusConnection*, const gchar*, const gchar* owner, gpointer data)
    {
        auto* g = static_cast<Gtk*>(data);
        g->showItem();
        g->kit->shown_ = true;
        smartlog::logger().Info("ui", "Menü çubuğu simgesi masaüstünde gösteriliyor",
                                std::string("kind=appindicator watcher=") + (owner ? owner : ""));
    }

    static void watcherVanished(GDBusConnection*, const gchar*, gpointer data)
    {
        auto* g = static_cast<Gtk*>(data);
        const bool wasShown = g->indicator != nullptr;
        g->hideItem();
        g->kit->shown_ = false;
        // Logged once at start and once per departure, not on every bus hiccup without an item.
        if (wasShown || !g->vanishLogged)
            smartlog::logger().Info("ui", "Masaüstü simge alanı bulunamadı, menü görünmeden çalışıyor",
                                    "kind=headless");
        g->vanishLogged = true;
    }
    bool vanishLogged = false;

    void apply(Entry& e, const MenuItem& item)
    {
        if (item.kind != ItemKind::separator) {
            gtk_menu_item_set_label(GTK_MENU_ITEM(e.widget), item.title.c_str());
            gtk_widget_set_tooltip_text(e.widget, item.tooltip.c_str());
        }
        gtk_widget_set_sensitive(e.widget, item.enabled);
        if (e.checkbox) {
            g_signal_handler_block(e.widget, e.handler);
            gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(e.widget), item.checked);
            g_signal_handler_unblock(e.widget, e.handler);
        }
        gtk_widget_set_visible(e.widget, item.visible);
    }
};

AppIndicatorKit::AppIndicatorKit(std::filesystem::path iconDir)
    : iconDir_(std::move(iconDir)), gtk_(std::make_unique<Gtk>())
{
    gtk_->kit = this;
    gtk_->iconDir = iconDir_;
}

AppIndicatorKit::~AppIndicatorKit()
{
    Gtk& g = *gtk_;
    if (g.watch)
        g_bus_unwatch_name(g.watch);
    // Carry out what is still queued so that no queued work outlives the kit it points to.
    while (g_main_context_iteration(nullptr, FALSE)) {}
    g.hideItem();
    if (g.bus)
        g_object_unref(g.bus);
}

bool AppIndicatorKit::shown() const { return shown_; }

void AppIndicatorKit::post(std::function<void(Gtk&)> work)
{
    struct Job {
        AppIndicatorKit* kit;
        std::function<void(Gtk&)> work;
    };
    auto* job = new Job{this, std::move(work)}; // owned by GLib until the destroy notify
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            auto* j = static_cast<Job*>(data);
            j->work(*j->kit->gtk_);
            return G_SOURCE_REMOVE;
        },
        job, [](gpointer data) { delete static_cast<Job*>(data); });
}

void AppIndicatorKit::run(std::function<void()> onReady, std::function<void()> onExit)
{
    if (!quitRequested()) {
        Gtk& g = *gtk_;
        // The same shared connection the indicator library registers on, so the watch and the item
        // see the bus in the same order.
        g.bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        // GIO ends the process when the shared connection closes; a session bus that goes away
        // leaves the menu in memory and the server running until Quit or a signal instead.
        if (g.bus)
            g_dbus_connection_set_exit_on_close(g.bus, FALSE);
        if (g.bus)
            g.watch = g_bus_watch_name_on_connection(g.bus, kStatusNotifierWatcher, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                     &Gtk::watcherAppeared, &Gtk::watcherVanished, &g, nullptr);
        else
            smartlog::logger().Info("ui", "Masaüstü simge alanı bulunamadı, menü görünmeden çalışıyor",
                                    "kind=headless bus=none");

        // The ready action starts once the loop runs, on a task of its own.
        post([this, onReady](Gtk&) {
            // It may be stuck in a card driver; BoundedTask leaves it behind after a grace period.
            ready_.emplace([onReady](std::stop_token) {
                if (onReady)
                    onReady();
            });
        });
        if (!quitRequested())
            gtk_main();
    }
    if (ready_)
        ready_->finish();
    if (onExit)
        onExit();
}

void AppIndicatorKit::quitting()
{
    // An idle job that runs before gtk_main() would be lost by gtk_main_quit(); the job runs inside it.
    post([](Gtk&) {
        if (gtk_main_level() > 0)
            gtk_main_quit();
    });
}

void AppIndicatorKit::itemAdded(ItemId id, const MenuItem& item)
{
    post([id, item](Gtk& g) {
        if (g.indicator)
            g.addEntry(id, item);
    });
}

void AppIndicatorKit::itemChanged(ItemId id, const MenuItem& item)
{
    post([id, item](Gtk& g) {
        if (static_cast<std::size_t>(id) < g.entries.size() && g.entries[static_cast<std::size_t>(id)])
            g.apply(*g.entries[static_cast<std::size_t>(id)], item);
    });
}

void AppIndicatorKit::iconChanged(ImageBytes png, bool /*templateImage*/)
{
    if (png.empty())
        return;
    post([bytes = std::vector<unsigned char>(png.begin(), png.end())](Gtk& g) {
        if (g.indicator)
            g.setIcon(bytes);
    });
}

void AppIndicatorKit::tooltipChanged(const std::string& text)
{
    post([text](Gtk& g) {
        if (g.indicator)
            app_indicator_set_title(g.indicator, text.c_str());
    });
}

} // namespace tarvikvx::tray

#endif // TARVIKVX_HAVE_APPINDICATOR
