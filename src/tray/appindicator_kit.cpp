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

template <typename T, void (*Free)(T*)>
struct GFree {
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

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";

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

bool statusNotifierWatcherPresent()
{
    GError* raw = nullptr;
    const GCharsPtr address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
    GErrorPtr err(raw);
    // "autolaunch:" would start a bus of our own, which has no watcher.
    if (!address || std::string_view(address.get()).starts_with("autolaunch:"))
        return false;
    raw = nullptr;
    const GConnPtr conn(g_dbus_connection_new_for_address_sync(
        address.get(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &raw));
    err.reset(raw);
    if (!conn)
        return false;
    raw = nullptr;
    const GVariantPtr reply(g_dbus_connection_call_sync(
        conn.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", kWatcherName), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &raw));
    err.reset(raw);
    gboolean owned = FALSE;
    if (reply)
        g_variant_get(reply.get(), "(b)", &owned);
    g_dbus_connection_close_sync(conn.get(), nullptr, nullptr);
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

    AppIndicator* indicator = nullptr;
    GtkWidget* menu = nullptr;
    std::vector<std::unique_ptr<Entry>> entries; // by ItemId
    std::filesystem::path iconDir;
    std::string iconName;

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

AppIndicatorKit::AppIndicatorKit(std::filesystem::path iconDir) : iconDir_(std::move(iconDir)), gtk_(std::make_unique<Gtk>())
{
    gtk_->iconDir = iconDir_;
}

AppIndicatorKit::~AppIndicatorKit()
{
    // Carry out what is still queued so that no queued work outlives the kit it points to.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    if (gtk_->indicator)
        g_object_unref(gtk_->indicator);
    if (gtk_->menu)
        gtk_widget_destroy(gtk_->menu);
}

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
            if (j->kit->gtk_->indicator)
                j->work(*j->kit->gtk_);
            return G_SOURCE_REMOVE;
        },
        job, [](gpointer data) { delete static_cast<Job*>(data); });
}

void AppIndicatorKit::run(std::function<void()> onReady, std::function<void()> onExit)
{
    if (!quitRequested()) {
        Gtk& g = *gtk_;
        g.indicator = app_indicator_new("tarvikvx-helper", "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
        g.menu = gtk_menu_new();
        g_object_ref_sink(g.menu);
        app_indicator_set_menu(g.indicator, GTK_MENU(g.menu));
        app_indicator_set_status(g.indicator, APP_INDICATOR_STATUS_ACTIVE);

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
    post([this, id, item](Gtk& g) {
        auto e = std::make_unique<Gtk::Entry>();
        e->kit = this;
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
        gtk_menu_shell_append(GTK_MENU_SHELL(g.menu), e->widget);
        if (g.entries.size() <= static_cast<std::size_t>(id))
            g.entries.resize(static_cast<std::size_t>(id) + 1);
        g.apply(*e, item);
        g.entries[static_cast<std::size_t>(id)] = std::move(e);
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
    // A status notifier loads icons by name from a folder; each image is written once.
    post([bytes = std::vector<unsigned char>(png.begin(), png.end())](Gtk& g) {
        const std::string name = iconName(bytes);
        if (name == g.iconName)
            return;
        const std::filesystem::path file = g.iconDir / (name + ".png");
        std::error_code ec;
        if (!std::filesystem::exists(file, ec)) {
            const auto made = platform::fs::createDirs(g.iconDir, 0700);
            const auto written = made ? platform::fs::writeFileAtomic(
                                            file, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), 0600)
                                      : made;
            if (!written) {
                smartlog::logger().Warning("ui", "Menü çubuğu simgesi yazılamadı",
                                           "path=" + file.string() + " err=" + written.error().text());
                return;
            }
        }
        app_indicator_set_icon_theme_path(g.indicator, g.iconDir.c_str());
        app_indicator_set_icon_full(g.indicator, name.c_str(), "Tarvi KVX Helper");
        g.iconName = name;
    });
}

void AppIndicatorKit::tooltipChanged(const std::string& text)
{
    post([text](Gtk& g) { app_indicator_set_title(g.indicator, text.c_str()); });
}

} // namespace tarvikvx::tray

#endif // TARVIKVX_HAVE_APPINDICATOR
