#include "desktop/linux_entries.hpp"

#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/paths.hpp"
#include "desktop/quick_actions.hpp"
#include "desktop/quoting.hpp"
#include "platform/fs.hpp"

namespace tarvikvx::desktop {
namespace {

struct Intent {
    std::string_view intent;
    std::string_view title;
    std::string_view action; // Dolphin action name
};

// The titles of the Finder Quick Actions, so both desktops say the same.
constexpr std::array<Intent, 3> kIntents{{
    {quickActions[0].intent, quickActions[0].title, "TarviKvxOpen"},
    {quickActions[1].intent, quickActions[1].title, "TarviKvxSign"},
    {quickActions[2].intent, quickActions[2].title, "TarviKvxVerify"},
}};

// Writes the file unless someone else's file is there.
platform::Status writeOwnFile(const std::filesystem::path& path, std::string_view text, mode_t mode)
{
    const bool present = TRY(platform::fs::exists(path));
    if (present && !writtenByHelper(path))
        return platform::fail(fmt::format("{}: not written by the helper, left as it is", path.string()));
    TRY(platform::fs::createDirs(path.parent_path(), 0755));
    return platform::fs::writeFileAtomic(path, text, mode);
}

platform::Status removeOwnFile(const std::filesystem::path& path)
{
    if (!writtenByHelper(path))
        return platform::ok(); // missing, unreadable or someone else's
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        return platform::fail(platform::fs::sysError("remove", path, errno));
    return platform::ok();
}

// Runs a cache refresh when its tool is installed; a desktop without it reads the files directly.
platform::Status refresh(const Tools& tools, std::string_view tool, const std::filesystem::path& folder)
{
    if (!tools.found || !tools.found(tool))
        return platform::ok();
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec))
        return platform::ok();
    if (!tools.run)
        return platform::fail(fmt::format("{}: no process runner", tool));
    const auto ran = tools.run({std::string(tool), folder.string()});
    if (!ran)
        return platform::fail(platform::Error::wrap(tool, ran.error()));
    if (ran->exitStatus != 0) {
        std::string output = ran->output;
        while (!output.empty() && (output.back() == '\n' || output.back() == ' '))
            output.pop_back();
        return platform::fail(fmt::format("{}: exit status {}: {}", tool, ran->exitStatus, output));
    }
    return platform::ok();
}

} // namespace

LinuxPlaces userLinuxPlaces()
{
    return LinuxPlaces{desktopEntriesDir(), mimeDatabaseDir(), serviceMenusDir(), autostartDir()};
}

std::string desktopEntryFileName(std::string_view intent) { return fmt::format("tarvikvx-helper-{}.desktop", intent); }

std::string shellExecLine(const std::filesystem::path& program, std::string_view intent)
{
    return fmt::format("{} --shell {} %f", desktopExecArgument(program.string()), intent);
}

std::string mimePackageText()
{
    return fmt::format(R"(<?xml version="1.0" encoding="UTF-8"?>
<!-- {} -->
<mime-info xmlns="http://www.freedesktop.org/standards/shared-mime-info">
  <mime-type type="{}">
    <comment>TARVI KVX document</comment>
    <comment xml:lang="tr">TARVI KVX belgesi</comment>
    <glob pattern="*.kvx"/>
  </mime-type>
</mime-info>
)",
                       kOwnerMarker, kKvxMimeType);
}

std::string desktopEntryText(const std::filesystem::path& program, std::string_view intent)
{
    std::string_view title = intent;
    for (const Intent& i : kIntents) {
        if (i.intent == intent)
            title = i.title;
    }
    return fmt::format("[Desktop Entry]\n"
                       "Type=Application\n"
                       "Version=1.4\n"
                       "Name={}\n"
                       "TryExec={}\n"
                       "Exec={}\n"
                       "MimeType={};\n"
                       "NoDisplay=true\n"
                       "Terminal=false\n"
                       "{}\n",
                       desktopString(title), desktopString(program.string()), shellExecLine(program, intent),
                       kKvxMimeType, kOwnerMarker);
}

std::string serviceMenuText(const std::filesystem::path& program)
{
    std::string actions;
    for (const Intent& i : kIntents)
        actions += fmt::format("{};", i.action);
    std::string out = fmt::format("[Desktop Entry]\n"
                                  "Type=Service\n"
                                  "MimeType={};\n"
                                  "X-KDE-ServiceTypes=KonqPopupMenu/Plugin\n"
                                  "Actions={}\n"
                                  "{}\n",
                                  kKvxMimeType, actions, kOwnerMarker);
    for (const Intent& i : kIntents) {
        out += fmt::format("\n[Desktop Action {}]\n"
                           "Name={}\n"
                           "Exec={}\n",
                           i.action, desktopString(i.title), shellExecLine(program, i.intent));
    }
    return out;
}

std::vector<std::filesystem::path> linuxEntryFiles(const LinuxPlaces& places)
{
    std::vector<std::filesystem::path> files{places.mimeDatabase / "packages" / kMimePackageFileName};
    for (const Intent& i : kIntents)
        files.push_back(places.applications / desktopEntryFileName(i.intent));
    files.push_back(places.serviceMenus / kServiceMenuFileName);
    return files;
}

platform::Status writeLinuxShellMenu(const Tools& tools, const LinuxPlaces& places,
                                     const std::filesystem::path& program)
{
    // A cache is rebuilt only over files that were really written: on a full disk the tools would
    // write their caches into the same lack of space and leave them empty.
    ErrorList errors;
    const auto mimePackage =
        writeOwnFile(places.mimeDatabase / "packages" / kMimePackageFileName, mimePackageText(), 0644);
    errors.add(mimePackage);
    if (mimePackage)
        errors.add(refresh(tools, "update-mime-database", places.mimeDatabase));
    bool entriesWritten = true;
    for (const Intent& i : kIntents) {
        const auto entry = writeOwnFile(places.applications / desktopEntryFileName(i.intent),
                                        desktopEntryText(program, i.intent), 0644);
        entriesWritten = entriesWritten && entry.has_value();
        errors.add(entry);
    }
    // Dolphin runs a service menu in the user's folders only when the file is executable.
    errors.add(writeOwnFile(places.serviceMenus / kServiceMenuFileName, serviceMenuText(program), 0755));
    if (entriesWritten)
        errors.add(refresh(tools, "update-desktop-database", places.applications));
    return errors.result();
}

platform::Status removeLinuxShellMenu(const Tools& tools, const LinuxPlaces& places)
{
    ErrorList errors;
    for (const std::filesystem::path& file : linuxEntryFiles(places))
        errors.add(removeOwnFile(file));
    errors.add(refresh(tools, "update-mime-database", places.mimeDatabase));
    errors.add(refresh(tools, "update-desktop-database", places.applications));
    return errors.result();
}

platform::Status removeAutostartEntry(const LinuxPlaces& places)
{
    return removeOwnFile(places.autostart / kAutostartFileName);
}

bool writtenByHelper(const std::filesystem::path& path)
{
    const platform::Result<std::string> text = platform::fs::readFile(path);
    if (!text)
        return false;
    // A whole line in a desktop file, the text of a comment in the XML package.
    for (std::size_t pos = text->find(kOwnerMarker); pos != std::string::npos;
         pos = text->find(kOwnerMarker, pos + 1)) {
        const bool lineStart = pos == 0 || (*text)[pos - 1] == '\n' || (*text)[pos - 1] == ' ';
        const std::size_t end = pos + kOwnerMarker.size();
        const bool lineEnd = end == text->size() || (*text)[end] == '\n' || (*text)[end] == ' ';
        if (lineStart && lineEnd)
            return true;
    }
    return false;
}

} // namespace tarvikvx::desktop
