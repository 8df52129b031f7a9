#pragma once

// Desktop notifications on freedesktop.org desktops: the org.freedesktop.Notifications service on
// the session bus, called through GIO's D-Bus, under the helper's own application name and icon, so
// the desktop's notification history and per-application settings know the helper. A notification
// with a link offers the "default" action; when the user clicks it, the link is opened.
//
//   ui::NotificationService service(ui::OpenURL);
//   if (auto st = service.notify("Başlık", "İleti", link); !st)
//       log the error;

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace tarvikvx::ui {

// What the notification service shows for the sender.
inline constexpr const char* kNotificationAppName = "Tarvi KVX Helper";
// The icon's name in the desktop's icon theme (the package installs it into hicolor) and the
// launcher's file name, which notification histories use to find the application.
inline constexpr const char* kNotificationAppIcon = "tarvikvx-helper";
inline constexpr const char* kDesktopEntryName = "tarvikvx-helper";

class NotificationService {
public:
    using Opener = std::function<platform::Status(std::string_view address)>;

    // `open` opens a link whose action the user clicked; called on the service's own thread.
    explicit NotificationService(Opener open);
    ~NotificationService();
    NotificationService(const NotificationService&) = delete;
    NotificationService& operator=(const NotificationService&) = delete;

    // Shows the notification; an empty link offers no action. Connects to the session bus on first
    // use and again after the bus connection was lost.
    platform::Status notify(std::string_view title, std::string_view message, std::string_view link = {});

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

// The process's own service, opening links with OpenURL.
NotificationService& desktopNotifications();

} // namespace tarvikvx::ui
