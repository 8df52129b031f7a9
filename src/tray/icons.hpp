#pragma once

// The three menu-bar images (64x64 RGBA PNG, shown in full colour, not as a template image).

#include <span>

#include "ui/summary.hpp"

namespace tarvikvx::tray {

using ImageBytes = std::span<const unsigned char>;

ImageBytes TrayActivePNG();
ImageBytes TrayWarningPNG();
ImageBytes TrayErrorPNG();

// The image for a status level; unknown levels get the ready image.
ImageBytes PickIconForState(ui::StatusLevel level);

} // namespace tarvikvx::tray
