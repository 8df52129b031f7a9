/*
 * Builds the one line the helper prints on start or on start failure, with the version and a log
 * path shortened by pathForPeople.
 */
#include "app/start_line.hpp"

#include "core/version.hpp"

namespace tarvikvx {

std::string pathForPeople(const std::filesystem::path& path, const std::filesystem::path& home)
{
    std::string homeText = home.lexically_normal().string();
    while (homeText.size() > 1 && homeText.back() == '/')
        homeText.pop_back();
    const std::string text = path.lexically_normal().string();
    // With home "/home/u" and log "/home/u/.local/x.log" the result is "~/.local/x.log".
    // "/home/ux/a" fails because of the added "/". A relative home or the root "/" leaves the path
    // as given, not normalised.
    if (homeText.size() < 2 || homeText.front() != '/' || !text.starts_with(homeText + "/"))
        return path.string();
    return "~" + text.substr(homeText.size());
}

std::string startLine(std::string_view address, const std::filesystem::path& logPath, const std::filesystem::path& home)
{
    return "Tarvi KVX Helper " + std::string(kVersion) + ": http://" + std::string(address) +
        ", log: " + pathForPeople(logPath, home);
}

std::string startFailureLine(std::string_view message, std::string_view detail, const std::filesystem::path& logPath,
                             const std::filesystem::path& home)
{
    std::string line = "Tarvi KVX Helper " + std::string(kVersion) + " başlatılamadı: " + std::string(message);
    if (!detail.empty())
        line += ": " + std::string(detail);
    return line + ", log: " + pathForPeople(logPath, home);
}

} // namespace tarvikvx
