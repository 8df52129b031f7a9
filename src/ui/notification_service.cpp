/*
 * Sends desktop notifications to the freedesktop.org notification service over a private
 * session-bus connection; on macOS builds it only fails. The connection and its signal
 * subscriptions are made on a GLib main loop that runs on the service's own thread, started by the
 * first notify. That thread then receives ActionInvoked and NotificationClosed and opens the link
 * kept for a clicked notification. notify holds the mutex for its whole call and reconnects when
 * the connection is gone; the signal handlers take the same mutex to read or drop links.
 */
#include "ui/notification_service.hpp"

#if defined(__APPLE__)

namespace tarvikvx::ui {

// macOS notifies through osascript (desktop.cpp); the service exists so callers compile the same.
struct NotificationService::Impl {};
NotificationService::NotificationService(Opener) {}
NotificationService::~NotificationService() = default;
// Always fails; on macOS NotifyLink goes through platformNotify and never reaches here.
platform::Status NotificationService::notify(std::string_view, std::string_view, std::string_view)
{
    return platform::fail("notification service: not on this desktop");
}

} // namespace tarvikvx::ui

#else

#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <gio/gio.h>

#include "smartlog/logger.hpp"
#include "ui/desktop.hpp"

namespace tarvikvx::ui {

namespace {

constexpr const char* kBusName = "org.freedesktop.Notifications";
constexpr const char* kObjectPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
// The action freedesktop.org servers run when the notification itself is clicked.
constexpr const char* kDefaultAction = "default";
constexpr const char* kOpenLabel = "Aç";
// Limit, in milliseconds, for the synchronous Notify call; notify can block its caller, and the
// handlers waiting on the mutex, this long.
constexpr int kCallTimeoutMs = 5000;

// Takes ownership of the GError and frees it; a null error gives a generic text.
std::string takeError(GError* err)
{
    std::string text = err ? err->message : "unknown error";
    if (err)
        g_error_free(err);
    return text;
}

} // namespace

// Shared with the signal handlers, which run on the service's loop thread.
struct NotificationService::Impl {
    Opener open;
    // Each service has its own context and loop, so its signals never run on the application's
    // default GLib context.
    GMainContext* context = g_main_context_new();
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    std::jthread thread;

    std::mutex mu; // guards the fields below
    GDBusConnection* conn = nullptr;
    guint actionSub = 0;
    guint closedSub = 0;
    // Only notifications sent with a link are kept. Entries go when the server reports the
    // notification closed or when the connection is dropped.
    std::map<guint32, std::string> links; // notification id -> link, until it closes

    // By the time this runs, the service destructor has joined the thread and disconnected, so the
    // disconnect here finds nothing left to do.
    ~Impl()
    {
        disconnectLocked();
        g_main_loop_unref(loop);
        g_main_context_unref(context);
    }

    void disconnectLocked()
    {
        if (!conn)
            return;
        // Subscriptions are removed before the close, so no handler runs on a connection being
        // torn down. Notification ids from the old connection mean nothing on a new one, so the
        // links are cleared.
        g_dbus_connection_signal_unsubscribe(conn, actionSub);
        g_dbus_connection_signal_unsubscribe(conn, closedSub);
        g_dbus_connection_close_sync(conn, nullptr, nullptr);
        g_object_unref(conn);
        conn = nullptr;
        links.clear();
    }

    // A connection the bus has closed counts as gone, so the next notify reconnects.
    bool connected() const { return conn && !g_dbus_connection_is_closed(conn); }

    // Runs on the loop thread with the session bus's address.
    platform::Status connectLocked(const std::string& address)
    {
        if (connected())
            return platform::ok();
        // Clears a closed connection and its subscriptions before making a new one.
        disconnectLocked();
        GError* err = nullptr;
        // Connecting by address gives this service a connection of its own. The flags make GLib
        // authenticate and register with the bus, as a message-bus client must.
        conn = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &err);
        if (!conn)
            return platform::fail("session bus: " + takeError(err));
        // Runs on the loop thread, so the signals are delivered there, never on a caller's thread.
        actionSub = g_dbus_connection_signal_subscribe(conn, nullptr, kInterface, "ActionInvoked", kObjectPath, nullptr,
                                                       G_DBUS_SIGNAL_FLAGS_NONE, &Impl::actionInvoked, this, nullptr);
        // Signals from any sender are accepted, filtered by interface, member and path. The
        // subscription ids are kept for disconnectLocked.
        closedSub = g_dbus_connection_signal_subscribe(conn, nullptr, kInterface, "NotificationClosed", kObjectPath,
                                                       nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &Impl::closed, this, nullptr);
        return platform::ok();
    }

    // Runs f on the loop thread and waits for it: GDBus delivers a subscription's signals on the
    // context that was the thread's default when it subscribed.
    template <typename F> void onLoop(F&& f)
    {
        // Call lives on this stack frame, which is sound because done.wait() keeps the frame alive
        // until the callback has run.
        struct Call {
            F* f;
            std::promise<void> done;
        } call{&f, {}};
        std::future<void> done = call.done.get_future();
        // g_main_context_invoke runs the callback at once if the calling thread already owns the
        // context; otherwise it queues it for the loop thread.
        g_main_context_invoke(
            context,
            [](gpointer data) -> gboolean {
                auto* c = static_cast<Call*>(data);
                (*c->f)();
                c->done.set_value();
                return G_SOURCE_REMOVE;
            },
            &call);
        done.wait();
    }

    static void actionInvoked(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                              GVariant* params, gpointer data)
    {
        auto* self = static_cast<Impl*>(data);
        // Any other signature is ignored rather than read with the wrong format.
        if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(us)")))
            return;
        guint32 id = 0;
        const gchar* key = nullptr;
        // &s borrows the string from params instead of copying it, so key is valid only while
        // params lives.
        g_variant_get(params, "(u&s)", &id, &key);
        std::string link;
        {
            const std::lock_guard lock(self->mu);
            const auto it = self->links.find(id);
            // Only a click on the notification itself opens the link; other actions, and ids with
            // no link, are ignored.
            if (it == self->links.end() || std::string_view(key) != kDefaultAction)
                return;
            // The link is copied so the opener runs outside the lock, and a slow open does not
            // hold back notify.
            link = it->second;
        }
        smartlog::logger().Info("ui", "Bildirimdeki bağlantı açılıyor", "url=" + link);
        if (!self->open)
            return;
        if (const platform::Status st = self->open(link); !st)
            smartlog::logger().Warning("ui", "Tarayıcı açılamadı", st.error().text());
    }

    static void closed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                       gpointer data)
    {
        auto* self = static_cast<Impl*>(data);
        if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(uu)")))
            return;
        guint32 id = 0;
        guint32 reason = 0;
        // reason is read but not used: a close for any cause forgets the link.
        g_variant_get(params, "(uu)", &id, &reason);
        const std::lock_guard lock(self->mu);
        self->links.erase(id);
    }
};

namespace {

// The session bus's address; an error without one. Read on the caller's thread, so a session without
// a bus starts no thread of GLib's at all.
platform::Result<std::string> sessionBusAddress()
{
    GError* err = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (!address)
        return platform::fail("session bus: " + takeError(err));
    std::string out(address);
    g_free(address);
    // "autolaunch:" would start a bus of our own, on which no notification service runs.
    if (out.starts_with("autolaunch:"))
        return platform::fail("session bus: no desktop session bus");
    return out;
}

} // namespace

NotificationService::NotificationService(Opener open) : impl_(std::make_shared<Impl>())
{
    impl_->open = std::move(open);
}

NotificationService::~NotificationService()
{
    // The thread exists only if some notify got as far as starting it.
    if (impl_->thread.joinable()) {
        // The loop may not run yet when quit is asked; an idle callback on its context quits it from inside.
        g_main_context_invoke(
            impl_->context,
            [](gpointer loop) -> gboolean {
                g_main_loop_quit(static_cast<GMainLoop*>(loop));
                return G_SOURCE_REMOVE;
            },
            impl_->loop);
        // Joined before disconnecting, so no handler is still running when the connection and its
        // subscriptions go.
        impl_->thread.join();
    }
    const std::lock_guard lock(impl_->mu);
    impl_->disconnectLocked();
}

platform::Status NotificationService::notify(std::string_view title, std::string_view message, std::string_view link)
{
    // The lock is held through the connect and the synchronous call, so notifications are sent one
    // at a time and the handlers wait for each.
    const std::lock_guard lock(impl_->mu);
    if (!impl_->connected()) {
        const platform::Result<std::string> address = sessionBusAddress();
        if (!address)
            return platform::fail(platform::Error::wrap(kBusName, address.error()));
        // The loop thread is started once and kept across reconnects. It holds a raw Impl pointer,
        // which stays valid because the destructor joins the thread before impl_ is released.
        if (!impl_->thread.joinable())
            impl_->thread = std::jthread([impl = impl_.get()] {
                // Making the context the thread default routes the subscriptions made in
                // connectLocked to this loop.
                g_main_context_push_thread_default(impl->context);
                g_main_loop_run(impl->loop);
                g_main_context_pop_thread_default(impl->context);
            });
        platform::Status connected = platform::ok();
        // connectLocked runs on the loop thread while this thread waits, still holding mu, so the
        // fields it sets stay guarded by that lock.
        impl_->onLoop([&] { connected = impl_->connectLocked(*address); });
        if (!connected)
            return platform::fail(platform::Error::wrap(kBusName, connected.error()));
    }

    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    // Actions come as key and label pairs; the default key makes a click on the notification body
    // send ActionInvoked. Without a link, no action is offered.
    if (!link.empty()) {
        g_variant_builder_add(&actions, "s", kDefaultAction);
        g_variant_builder_add(&actions, "s", kOpenLabel);
    }
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(kDesktopEntryName));
    const std::string summary(title);
    const std::string body(message);
    GError* err = nullptr;
    // Notify's arguments per the freedesktop.org specification: app name, 0 to replace nothing,
    // icon, summary, body, actions, hints, and -1 for the server's default expiry. The reply
    // carries the new notification's id.
    GVariant* reply =
        g_dbus_connection_call_sync(impl_->conn, kBusName, kObjectPath, kInterface, "Notify",
                                    g_variant_new("(susssasa{sv}i)", kNotificationAppName, 0u, kNotificationAppIcon,
                                                  summary.c_str(), body.c_str(), &actions, &hints, -1),
                                    G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &err);
    if (!reply)
        return platform::fail(std::string(kBusName) + ": " + takeError(err));
    guint32 id = 0;
    g_variant_get(reply, "(u)", &id);
    g_variant_unref(reply);
    // A signal for this id that arrives before this line waits on mu, which notify still holds,
    // and so finds the link once it gets the lock.
    if (!link.empty())
        impl_->links[id] = std::string(link);
    return platform::ok();
}

NotificationService& desktopNotifications()
{
    // Lives until the program exits. Its opener is OpenURL, so a clicked link opens in the default
    // browser.
    static NotificationService service(OpenURL);
    return service;
}

} // namespace tarvikvx::ui

#endif
