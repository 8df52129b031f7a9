#include "tray/icons.hpp"

#include <string_view>

#include "embedded/icons.hpp"

namespace tarvikvx::tray {

namespace {

ImageBytes embeddedImage(std::string_view name)
{
    for (const auto& file : embedded::icons::files()) {
        if (file.name == name)
            return file.data;
    }
    // The build embeds every file of the icons folder, so a missing one is a packaging fault;
    // an empty image leaves the menu bar without a picture rather than ending the helper.
    return {};
}

} // namespace

ImageBytes TrayActivePNG() { return embeddedImage("tray_active.png"); }
ImageBytes TrayWarningPNG() { return embeddedImage("tray_warning.png"); }
ImageBytes TrayErrorPNG() { return embeddedImage("tray_error.png"); }

ImageBytes PickIconForState(ui::StatusLevel level)
{
    switch (level) {
    case 1:
        return TrayWarningPNG();
    case 2:
        return TrayErrorPNG();
    default:
        return TrayActivePNG();
    }
}

} // namespace tarvikvx::tray
