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
    if (statusNotifierWatcherPresent() && initGtk()) {
        smartlog::logger().Info("ui", "Menü çubuğu simgesi masaüstünde gösteriliyor", "kind=appindicator");
        return std::make_shared<AppIndicatorKit>(trayIconDir());
    }
#endif
    smartlog::logger().Info("ui", "Masaüstü simge alanı bulunamadı, menü görünmeden çalışıyor", "kind=headless");
    return std::make_shared<HeadlessKit>();
}

} // namespace tarvikvx::tray
