#pragma once

// Which kit shows the menu in this session.

#include <memory>

#include "tray/kit.hpp"

namespace tarvikvx::tray {

// On a Linux desktop with a session bus and a display GTK can open: the AppIndicator kit, which shows
// the item whenever a StatusNotifierWatcher is on the bus. Elsewhere (no bus, no display): the
// headless kit.
// macOS's Cocoa kit takes its place here when it is built. Call on the main thread.
std::shared_ptr<Kit> makeDesktopKit();

} // namespace tarvikvx::tray
