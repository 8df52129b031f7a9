/*
 * Stands in for a desktop notification daemon. The constructor starts a private bus, connects to
 * it, registers an object for the Notifications interface, asks the bus for that well-known name
 * and then runs a GLib main loop on its own thread. Incoming calls are dispatched on that loop
 * through Impl::call, which appends each Notify to a list guarded by a mutex; received() copies
 * that list under the same lock. The destructor stops and joins the loop before unregistering and
 * releasing the connection.
 */
#include "notification_recorder.hpp"

#include <mutex>
#include <string_view>
#include <thread>

#include <gio/gio.h>

#include "support/desktop_session.hpp"

namespace tarvikvx::testsupport {

struct NotificationRecorder::Impl {
    PrivateBus bus;
    GMainContext* context = g_main_context_new();
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    GDBusConnection* conn = nullptr;
    GDBusNodeInfo* info = nullptr;
    guint registration = 0;
    bool owned = false;
    std::jthread thread;
    mutable std::mutex mu;
    std::vector<ReceivedNotification> received;
    // Counter behind the ids that Notify returns; it is pre-incremented, so the first notification
    // gets 1 and the next gets 2.
    guint32 lastId = 0;

    static void call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
                     GDBusMethodInvocation* invocation, gpointer data)
    {
        auto* self = static_cast<Impl*>(data);
        const std::string_view m(method);
        if (m == "Notify") {
            const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
            guint32 replaces = 0;
            // The &s forms borrow strings from params, and push_back copies them into std::string.
            // The nullptr targets skip the actions, the hints and the timeout, so only the app
            // name, summary and body are recorded.
            g_variant_get(params, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, &icon, &summary, &body, nullptr, nullptr,
                          nullptr);
            guint32 id = 0;
            {
                const std::lock_guard lock(self->mu);
                self->received.push_back({app, summary, body});
                // The id is taken under the same lock as the push, so ids follow the order in
                // which notifications were recorded.
                id = ++self->lastId;
            }
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
        } else if (m == "GetCapabilities") {
            const gchar* caps[] = {"body", "actions", nullptr};
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
        } else if (m == "GetServerInformation") {
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "recorder", "tests", "1", "1.2"));
        } else {
            // Any other method the XML declares, such as CloseNotification, gets an empty reply.
            g_dbus_method_invocation_return_value(invocation, nullptr);
        }
    }
};

NotificationRecorder::NotificationRecorder() : impl_(std::make_unique<Impl>())
{
    Impl& d = *impl_;
    // On an early return the connection stays null, owned stays false and no thread starts, so
    // ready() reports false and the destructor skips the join.
    if (!d.bus.start())
        return;
    d.conn = g_dbus_connection_new_for_address_sync(
        d.bus.address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (!d.conn)
        return;
    static const char* xml = R"(<node><interface name="org.freedesktop.Notifications">
        <method name="Notify"><arg type="s" direction="in"/><arg type="u" direction="in"/>
          <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="s" direction="in"/>
          <arg type="as" direction="in"/><arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
          <arg type="u" direction="out"/></method>
        <method name="CloseNotification"><arg type="u" direction="in"/></method>
        <method name="GetCapabilities"><arg type="as" direction="out"/></method>
        <method name="GetServerInformation"><arg type="s" direction="out"/><arg type="s" direction="out"/>
          <arg type="s" direction="out"/><arg type="s" direction="out"/></method>
        </interface></node>)";
    d.info = g_dbus_node_info_new_for_xml(xml, nullptr);
    static const GDBusInterfaceVTable vtable = {&Impl::call, nullptr, nullptr, {}};
    // The method calls are dispatched on the recorder's own loop.
    g_main_context_push_thread_default(d.context);
    d.registration = g_dbus_connection_register_object(d.conn, "/org/freedesktop/Notifications", d.info->interfaces[0],
                                                       &vtable, &d, nullptr, nullptr);
    g_main_context_pop_thread_default(d.context);
    GVariant* reply =
        g_dbus_connection_call_sync(d.conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "RequestName", g_variant_new("(su)", "org.freedesktop.Notifications", 0u),
                                    G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (reply) {
        guint32 result = 0;
        g_variant_get(reply, "(u)", &result);
        g_variant_unref(reply);
        // A reply other than 1, for example when the name is already held, leaves owned false.
        d.owned = result == 1; // DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER
    }
    // Capturing d by reference relies on the destructor joining this thread before the Impl is
    // freed.
    d.thread = std::jthread([&d] {
        g_main_context_push_thread_default(d.context);
        g_main_loop_run(d.loop);
        g_main_context_pop_thread_default(d.context);
    });
}

NotificationRecorder::~NotificationRecorder()
{
    Impl& d = *impl_;
    if (d.thread.joinable()) {
        // The quit is handed to the loop's own context, and the join below waits until the loop
        // has returned.
        g_main_context_invoke(
            d.context,
            [](gpointer loop) -> gboolean {
                g_main_loop_quit(static_cast<GMainLoop*>(loop));
                return G_SOURCE_REMOVE;
            },
            d.loop);
        d.thread.join();
    }
    // The teardown follows the join, so no method handler is running while the registration and
    // connection are released.
    if (d.conn) {
        if (d.registration)
            g_dbus_connection_unregister_object(d.conn, d.registration);
        g_dbus_connection_close_sync(d.conn, nullptr, nullptr);
        g_object_unref(d.conn);
    }
    if (d.info)
        g_dbus_node_info_unref(d.info);
    g_main_loop_unref(d.loop);
    g_main_context_unref(d.context);
}

// A connected recorder that did not get the name still reports false here.
bool NotificationRecorder::ready() const { return impl_->owned; }

std::pair<std::string, std::string> NotificationRecorder::busVariable() const
{
    return {"DBUS_SESSION_BUS_ADDRESS", impl_->bus.address};
}

std::vector<ReceivedNotification> NotificationRecorder::received() const
{
    const std::lock_guard lock(impl_->mu);
    // Returns a copy, so callers read it without holding the lock while the loop thread may keep
    // appending.
    return impl_->received;
}

} // namespace tarvikvx::testsupport
