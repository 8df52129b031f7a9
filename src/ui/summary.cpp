/*
 * Maps a status snapshot to the menu's one-line summary and level, and the certificate's days left
 * to the warning title; both depend only on their input.
 */
#include "ui/summary.hpp"

#include <fmt/format.h>

namespace tarvikvx::ui {

StatusSummary SummarizeStatus(const Status& status)
{
    // The first failing condition decides; update and certificate state never change the level.
    if (!status.ServiceRunning)
        return {"✕ Servis kapalı", 2};
    if (status.VendorsLoaded == 0)
        return {"⚠ Sürücü yok", 1};
    if (status.ReaderCount == 0)
        return {"⚠ Kart yok", 1};
    return {fmt::format("● {} okuyucu hazır", status.ReaderCount), 0};
}

std::string CertWarningTitle(std::optional<int> daysLeft)
{
    if (!daysLeft)
        return {};
    // Negative days mean the certificate already expired and zero means it expires today; 3 gives
    // the "3 gün sonra doluyor" title.
    if (*daysLeft < 0)
        return "⚠ Sertifikanızın süresi doldu";
    if (*daysLeft == 0)
        return "⚠ Sertifikanızın süresi bugün doluyor";
    return fmt::format("⚠ Sertifikanızın süresi {} gün sonra doluyor", *daysLeft);
}

} // namespace tarvikvx::ui
