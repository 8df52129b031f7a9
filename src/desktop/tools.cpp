/*
 * Looks up programs in PATH, collects the errors of steps that all run, and runs macOS tools so
 * that a failed start or a non-zero exit becomes one error naming the tool. programInPath and the
 * process runner together make up the Tools that systemTools returns.
 */
#include "desktop/tools.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

namespace tarvikvx::desktop {
namespace {

std::string_view trimSpace(std::string_view s)
{
    constexpr std::string_view space = " \t\r\n\v\f";
    const std::size_t first = s.find_first_not_of(space);
    if (first == std::string_view::npos)
        return {};
    // Trims both ends, and an all-space text gives an empty view: " ok\n" becomes "ok".
    return s.substr(first, s.find_last_not_of(space) - first + 1);
}

bool isExecutableFile(const std::filesystem::path& path)
{
    std::error_code ec;
    // access also passes a folder that has execute permission, so the regular-file test comes
    // first.
    return std::filesystem::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

} // namespace

bool programInPath(std::string_view program)
{
    if (program.empty())
        return false;
    // A name containing a slash is checked as a path, relative or absolute, without consulting
    // PATH.
    if (program.find('/') != std::string_view::npos)
        return isExecutableFile(std::filesystem::path(program));
    const char* pathVar = std::getenv("PATH");
    std::string_view dirs = pathVar != nullptr ? pathVar : "/usr/local/bin:/usr/bin:/bin";
    while (true) {
        const std::size_t colon = dirs.find(':');
        const std::string_view dir = dirs.substr(0, colon);
        // An empty entry means the working folder, which is never where these tools come from.
        if (!dir.empty() && isExecutableFile(std::filesystem::path(dir) / program))
            return true;
        // The last entry has no colon after it, so the search ends once it has been checked.
        if (colon == std::string_view::npos)
            return false;
        dirs.remove_prefix(colon + 1);
    }
}

Tools systemTools() { return Tools{platform::process::runAndWait, programInPath}; }

platform::Status ErrorList::result() const
{
    if (errors_.empty())
        return platform::ok();
    // A single error is passed on unchanged; several are joined with line feeds.
    if (errors_.size() == 1)
        return platform::fail(errors_.front());
    std::string text;
    for (const platform::Error& e : errors_) {
        if (!text.empty())
            text.push_back('\n');
        text += e.text();
    }
    return platform::fail(std::move(text));
}

platform::Status runMacTool(const platform::process::RunFn& run, std::string_view tool,
                            const std::vector<std::string>& arguments)
{
    // Errors name the tool by its file name only, pbs rather than its full path.
    const std::string name = std::filesystem::path(tool).filename().string();
    std::vector<std::string> argv;
    argv.reserve(arguments.size() + 1);
    argv.emplace_back(tool);
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    if (!run)
        return platform::fail(fmt::format("{}: no process runner: ", name));
    const platform::Result<platform::process::RunResult> ran = run(argv);
    if (!ran)
        return platform::fail(fmt::format("{}: {}: ", name, ran.error().text()));
    if (ran->exitStatus != 0)
        return platform::fail(fmt::format("{}: exit status {}: {}", name, ran->exitStatus, trimSpace(ran->output)));
    return platform::ok();
}

} // namespace tarvikvx::desktop
