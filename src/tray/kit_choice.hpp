#pragma once

// Which kit shows the menu in this session.

#include <memory>

#include "tray/kit.hpp"

namespace tarvikvx::tray {

// On a Linux desktop whose session bus has a StatusNotifierWatcher and whose display GTK can open:
// the AppIndicator kit. Elsewhere (no desktop, no bus, no watcher, no display): the headless kit.
// macOS's Cocoa kit takes its place here when it is built. Call on the main thread.
std::shared_ptr<Kit> makeDesktopKit();

} // namespace tarvikvx::tray
