/*
 * Builds the command lines for macOS notifications and for opening addresses, and runs them
 * through a process runner. Which notifier to use, osascript or the D-Bus notification service, is
 * chosen per build. notifyWith runs the command and waits, judging success by exit status;
 * openWith only starts the opener and returns. The public operations bind these to the system
 * runner and the host desktop.
 */
#include "ui/desktop.hpp"

#include <utility>

#include <fmt/format.h>

#include "ui/notification_service.hpp"

namespace tarvikvx::ui {

// Chosen at compile time: any build not for Apple counts as a freedesktop.org desktop.
Desktop hostDesktop() noexcept
{
#if defined(__APPLE__)
    return Desktop::macOS;
#else
    return Desktop::xdg;
#endif
}

std::string AppleScriptString(std::string_view text)
{
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    // For He said "hi" the result is "He said \"hi\"", quotes included; line breaks and all other
    // characters pass unchanged.
    for (const char c : text) {
        if (c == '\\' || c == '"')
            out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

Argv notifyCommand(std::string_view title, std::string_view message)
{
    std::string script =
        "display notification " + AppleScriptString(message) + " with title " + AppleScriptString(title);
    // The script is a single argument, so no shell ever splits or reads the title or message. The
    // quoting only keeps the AppleScript syntax intact.
    return {"osascript", "-e", std::move(script)};
}

Argv openCommand(Desktop desktop, std::string_view address)
{
    return {desktop == Desktop::macOS ? "open" : "xdg-open", std::string(address)};
}

platform::Status notifyWith(const ProcessRunner& runner, std::string_view title, std::string_view message)
{
    if (!runner.run)
        return platform::fail("notification: no process runner installed");
    const Argv argv = notifyCommand(title, message);
    const auto ran = runner.run(argv);
    if (!ran)
        return platform::fail(platform::Error::wrap(argv.front(), ran.error()));
    // A command that started but exited non-zero still fails, with the status in the text.
    if (ran->exitStatus != 0)
        return platform::fail(fmt::format("{} exited with status {}", argv.front(), ran->exitStatus));
    return platform::ok();
}

platform::Status openWith(const ProcessRunner& runner, Desktop desktop, std::string_view address)
{
    // Neither opener accepts "--"; an address that starts with a dash would be taken as an option,
    // and no web or file address starts that way.
    if (address.empty() || address.front() == '-')
        return platform::fail("open: not an address: " + std::string(address));
    if (!runner.start)
        return platform::fail("open: no process runner installed");
    const Argv argv = openCommand(desktop, address);
    // The opener is started but not waited for, so its exit status is never seen.
    if (auto started = runner.start(argv); !started)
        return platform::fail(platform::Error::wrap(argv.front(), started.error()));
    return platform::ok();
}

platform::Status platformNotify(std::string_view title, std::string_view message)
{
    return notifyWith(platform::process::systemRunner(), title, message);
}

platform::Status Notify(std::string_view title, std::string_view message) { return NotifyLink(title, message, {}); }

platform::Status NotifyLink(std::string_view title, std::string_view message, std::string_view link)
{
    // On macOS the link is dropped, since the osascript notification offers no action.
    if (hostDesktop() == Desktop::macOS)
        return platformNotify(title, message);
    return desktopNotifications().notify(title, message, link);
}

platform::Status OpenURL(std::string_view address)
{
    return openWith(platform::process::systemRunner(), hostDesktop(), address);
}

} // namespace tarvikvx::ui
