#include "tray/kit_choice.hpp"

#include "core/paths.hpp"
#include "smartlog/logger.hpp"
#include "tray/memory_kit.hpp"

#if TARVIKVX_HAVE_APPINDICATOR
#include "tray/appindicator_kit.hpp"
#endif

namespace tarvikvx::tray {

std::shared_ptr<Kit> makeDesktopKit()
{
#if TARVIKVX_HAVE_APPINDICATOR
    // The tray host may come later than the helper (at login the panel often does) or go and come
    // back, so the kit is chosen for the session, not for the host of this moment: it watches for
    // the host and shows the item whenever one is there.
    if (sessionBusReachable() && initGtk())
        return std::make_shared<AppIndicatorKit>(trayIconDir());
#endif
    smartlog::logger().Info("ui", "Masaüstü simge alanı bulunamadı, menü görünmeden çalışıyor", "kind=headless");
    return std::make_shared<HeadlessKit>();
}

} // namespace tarvikvx::tray
