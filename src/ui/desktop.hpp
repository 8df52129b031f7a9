#pragma once

// The helper's two ways of reaching the user outside its menu: desktop notifications and opening an
// address in the default browser. On freedesktop.org desktops a notification goes to the session's
// notification service over D-Bus (notification_service.*); on macOS it is "osascript". Addresses
// are opened by starting "xdg-open" or "open" directly (never through a shell) with a replaceable
// process runner, so the command lines are checked on every platform.
//
//   if (auto st = ui::Notify("Başlık", "İleti"); !st)
//       smartlog::logger().Warning("ui", "Toast bildirimi gönderilemedi", st.error().text());

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/process.hpp"

namespace tarvikvx::ui {

using Argv = std::vector<std::string>;
using platform::process::ProcessRunner;

// macOS, or a freedesktop.org desktop (Linux and the BSDs).
enum class Desktop { macOS, xdg };

// The desktop this build runs on.
Desktop hostDesktop() noexcept;

// The text as an AppleScript string literal: backslashes and double quotes escaped, nothing else.
std::string AppleScriptString(std::string_view text);

// A desktop notification (title, message), as the parts that show one hold it.
using Notifier = std::function<platform::Status(std::string_view title, std::string_view message)>;

// The macOS notifier's command line, and the opener's on each desktop.
Argv notifyCommand(std::string_view title, std::string_view message);
Argv openCommand(Desktop desktop, std::string_view address);

// The macOS notification and opening through an explicit runner.
platform::Status notifyWith(const ProcessRunner& runner, std::string_view title, std::string_view message);
platform::Status openWith(const ProcessRunner& runner, Desktop desktop, std::string_view address);

// The macOS notifier: "osascript -e 'display notification … with title …'", waited for.
platform::Status platformNotify(std::string_view title, std::string_view message);

// The desktop's own notifications and browser.
platform::Status Notify(std::string_view title, std::string_view message);
// On freedesktop.org desktops a click on the notification opens the link; macOS shows title and
// message only.
platform::Status NotifyLink(std::string_view title, std::string_view message, std::string_view link);
platform::Status OpenURL(std::string_view address);

} // namespace tarvikvx::ui
