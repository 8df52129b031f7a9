#pragma once

// Everything the menu-bar menu needs from the rest of the helper. Every member may be left empty;
// the menu then leaves the item out or does nothing on a click.

#include <functional>
#include <memory>

#include "ui/status.hpp"

namespace tarvikvx::tray {

struct TrayCallbacks {
    std::function<void()> OnOpenWebApp;
    std::function<void()> OnOpenSettings;
    std::function<void()> OnQuit;
    std::function<void()> OnCheckUpdates;  // the update item, when no update is ready
    std::function<void()> OnInstallUpdate; // the update item, when an update is ready
    std::function<void()> OnOpenCertGuide;
    std::shared_ptr<ui::StatusProvider> Status;
    std::shared_ptr<ui::UpdateStatusProvider> Updates;
    std::function<bool()> TelemetryEnabled;
    std::function<void(bool)> OnSetTelemetry;
    std::function<bool()> ShellMenuEnabled;
    std::function<void(bool)> OnSetShellMenu;
};

} // namespace tarvikvx::tray
