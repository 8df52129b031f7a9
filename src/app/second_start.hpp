#pragma once

// A helper started while another one already serves the port (from the applications menu, or a
// second login item) opens nothing of its own: it tells the desktop user that the helper runs and
// where its log is, since a helper started from the desktop has nobody reading its standard error.

#include <filesystem>
#include <string>

#include "ui/desktop.hpp"

namespace tarvikvx {

inline constexpr const char* kAlreadyRunningTitle = "Tarvi KVX Helper çalışıyor";
inline constexpr const char* kStartFailedTitle = "Tarvi KVX Helper başlatılamadı.";

// True when a Tarvi KVX Helper answers its health route on 127.0.0.1:port within two seconds.
bool helperAnswersOn(int port);

// The notification after a failed server start: "it runs" when a helper answers on the port, the
// start failure otherwise; both name the log (as "~/…" inside the home folder).
void tellDesktopServerStartFailed(int port, const std::filesystem::path& logPath, const std::filesystem::path& home,
                                  const ui::Notifier& notify);

} // namespace tarvikvx
