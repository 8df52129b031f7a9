#pragma once

// What a helper started in a terminal tells its user on standard error: one line saying where it
// listens and where its log file is, or why it could not start. The desktop session keeps these lines
// in its own journal, so they are written whichever way the helper was started.

#include <filesystem>
#include <string>
#include <string_view>

namespace tarvikvx {

// "~/…" for a path inside the home folder, the path unchanged otherwise (or when the home folder is
// unknown or the root folder).
std::string pathForPeople(const std::filesystem::path& path, const std::filesystem::path& home);

// "Tarvi KVX Helper 1.0.6: http://127.0.0.1:31443, log: ~/.local/state/TarviKvx/helper.log"
std::string startLine(std::string_view address, const std::filesystem::path& logPath,
                      const std::filesystem::path& home);

// "Tarvi KVX Helper 1.0.6 başlatılamadı: <message>: <detail>, log: <log path>"
std::string startFailureLine(std::string_view message, std::string_view detail, const std::filesystem::path& logPath,
                             const std::filesystem::path& home);

} // namespace tarvikvx
