/*
 * Builds and installs the file-manager entries for KVX files on freedesktop desktops. Text
 * generators produce the MIME package, one hidden desktop entry per intent and a service menu,
 * each stamped with the owner marker. writeLinuxShellMenu writes them through writeOwnFile, which
 * refuses a present file lacking the marker. It then runs the cache tools and edits mimeapps.list
 * through updateMimeApps, which applies a pure text transform. removeLinuxShellMenu clears the
 * default, removes only marked files and refreshes both caches, and an ErrorList collects each
 * step's status so that later steps still run.
 */
#include "desktop/linux_entries.hpp"

#include <unistd.h>

#include <cerrno>
#include <functional>
#include <optional>

#include <fmt/format.h>

#include "core/paths.hpp"
#include "desktop/quick_actions.hpp"
#include "desktop/quoting.hpp"
#include "platform/fs.hpp"

namespace tarvikvx::desktop {
namespace {

// Pairs an intent and its menu title with its service-menu action name, which is used both in the
// Actions= list and as a [Desktop Action] group header.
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
    // A missing file may be written, but a present one only when it carries the marker, so a
    // same-named file of the user's is reported rather than replaced.
    if (present && !writtenByHelper(path))
        return platform::fail(fmt::format("{}: not written by the helper, left as it is", path.string()));
    // The place folders may not exist yet, so they are made before the write.
    TRY(platform::fs::createDirs(path.parent_path(), 0755));
    return platform::fs::writeFileAtomic(path, text, mode);
}

platform::Status removeOwnFile(const std::filesystem::path& path)
{
    if (!writtenByHelper(path))
        return platform::ok(); // missing, unreadable or someone else's
    // ENOENT is tolerated because the file may vanish between the marker check and the unlink.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        return platform::fail(platform::fs::sysError("remove", path, errno));
    return platform::ok();
}

// Runs a cache refresh when its tool is installed; a desktop without it reads the files directly.
platform::Status refresh(const Tools& tools, std::string_view tool, const std::filesystem::path& folder)
{
    // A missing lookup function counts as an absent tool, so the refresh is skipped and does not
    // fail.
    if (!tools.found || !tools.found(tool))
        return platform::ok();
    std::error_code ec;
    // With no folder there is nothing to index; a failed check is treated the same way.
    if (!std::filesystem::is_directory(folder, ec))
        return platform::ok();
    if (!tools.run)
        return platform::fail(fmt::format("{}: no process runner", tool));
    const auto ran = tools.run({std::string(tool), folder.string()});
    if (!ran)
        return platform::fail(platform::Error::wrap(tool, ran.error()));
    // Trailing line feeds and spaces are cut so the output ends the one-line message: "bad file\n"
    // becomes "bad file".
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
    return LinuxPlaces{desktopEntriesDir(), mimeDatabaseDir(), serviceMenusDir(), autostartDir(), userMimeAppsList()};
}

std::string desktopEntryFileName(std::string_view intent) { return fmt::format("tarvikvx-helper-{}.desktop", intent); }

std::string shellExecLine(const std::filesystem::path& program, std::string_view intent)
{
    // The quoted program path, then shell mode and the intent; %f makes the desktop pass one local
    // file per launch.
    return fmt::format("{} --shell {} %f", desktopExecArgument(program.string()), intent);
}

std::string mimePackageText()
{
    // The marker sits inside an XML comment, with spaces on both sides, which is the form
    // writtenByHelper accepts.
    return fmt::format(R"(<?xml version="1.0" encoding="UTF-8"?>
<!-- {} -->
<mime-info xmlns="http://www.freedesktop.org/standards/shared-mime-info">
  <mime-type type="{}">
    <comment>TARVI KVX document</comment>
    <comment xml:lang="tr">TARVI KVX belgesi</comment>
    <icon name="{}"/>
    <generic-icon name="{}"/>
    <glob pattern="*.kvx"/>
  </mime-type>
</mime-info>
)",
                       kOwnerMarker, kKvxMimeType, kKvxIconName, kKvxGenericIconName);
}

std::string desktopEntryText(const std::filesystem::path& program, std::string_view intent)
{
    // An intent missing from kIntents uses its own name as the title.
    std::string_view title = intent;
    for (const Intent& i : kIntents) {
        if (i.intent == intent)
            title = i.title;
    }
    // NoDisplay keeps the entry out of menus while it is still offered for the MIME type. TryExec
    // lets the desktop ignore the entry once the program is gone. The marker is the group's last
    // line.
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
    // For example, this builds "TarviKvxOpen;TarviKvxSign;TarviKvxVerify;", with the trailing
    // separator that desktop-entry lists use.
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
    // Each action uses the same Exec line as the matching desktop entry, so both menus start the
    // same command.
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
    // The order follows writeLinuxShellMenu: package, then the desktop entries in kIntents order,
    // then the service menu. The autostart file is not included.
    std::vector<std::filesystem::path> files{places.mimeDatabase / "packages" / kMimePackageFileName};
    for (const Intent& i : kIntents)
        files.push_back(places.applications / desktopEntryFileName(i.intent));
    files.push_back(places.serviceMenus / kServiceMenuFileName);
    return files;
}

namespace {

constexpr std::string_view kDefaultGroup = "[Default Applications]";

// The text as lines (without their line feeds).
std::vector<std::string_view> splitLines(std::string_view text)
{
    std::vector<std::string_view> out;
    // A trailing line feed yields no empty last line: "a\nb\n" gives {a, b}, while "a\n\nb" keeps
    // the empty middle line. Empty text gives no lines.
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        out.push_back(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    }
    return out;
}

// Every line gets a line feed, including the last, so text read without a final feed gains one.
std::string joinLines(const std::vector<std::string>& lines)
{
    std::string out;
    for (const std::string& line : lines)
        out += line + "\n";
    return out;
}

std::string_view trimmed(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

// The key of a "key=value" line (trimmed); empty for other lines.
std::string_view keyOf(std::string_view line)
{
    // Only the first '=' splits the line, so "a=b=c" has key "a" and value "b=c".
    const std::size_t eq = line.find('=');
    return eq == std::string_view::npos ? std::string_view{} : trimmed(line.substr(0, eq));
}

std::string_view valueOf(std::string_view line)
{
    const std::size_t eq = line.find('=');
    return eq == std::string_view::npos ? std::string_view{} : trimmed(line.substr(eq + 1));
}

bool isGroupHeader(std::string_view line) { return trimmed(line).starts_with('['); }

platform::Status updateMimeApps(const std::filesystem::path& path,
                                const std::function<std::string(std::string_view)>& change)
{
    if (path.empty())
        return platform::ok();
    std::string before;
    std::error_code ec;
    // A missing file, or a failed existence check, starts from empty text, so that change creates
    // the file.
    if (std::filesystem::exists(path, ec)) {
        platform::Result<std::string> text = platform::fs::readFile(path);
        if (!text)
            return platform::fail(text.error());
        before = std::move(*text);
    }
    const std::string after = change(before);
    // An unchanged result is not written, which leaves the file untouched.
    if (after == before)
        return platform::ok();
    // The folder is made with mode 0700 and the list is written with mode 0600.
    if (auto made = platform::fs::createDirs(path.parent_path(), 0700); !made)
        return made;
    return platform::fs::writeFileAtomic(path, after, 0600);
}

std::string openEntryName() { return desktopEntryFileName("open"); }

} // namespace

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
    // Any failed desktop entry turns this false. In that case neither the desktop cache nor the
    // default is touched, so the default never names an entry that was not written.
    bool entriesWritten = true;
    for (const Intent& i : kIntents) {
        const auto entry = writeOwnFile(places.applications / desktopEntryFileName(i.intent),
                                        desktopEntryText(program, i.intent), 0644);
        entriesWritten = entriesWritten && entry.has_value();
        errors.add(entry);
    }
    // Dolphin runs a service menu in the user's folders only when the file is executable.
    errors.add(writeOwnFile(places.serviceMenus / kServiceMenuFileName, serviceMenuText(program), 0755));
    if (entriesWritten) {
        errors.add(refresh(tools, "update-desktop-database", places.applications));
        errors.add(updateMimeApps(places.mimeApps, [](std::string_view text) {
            return withDefaultApplication(text, kKvxMimeType, openEntryName());
        }));
    }
    return errors.result();
}

std::string withDefaultApplication(std::string_view mimeApps, std::string_view type, std::string_view entry)
{
    std::vector<std::string> lines;
    for (const std::string_view line : splitLines(mimeApps))
        lines.emplace_back(line);
    // inGroup tracks whether the current line lies under a [Default Applications] header. groupAt
    // keeps the first such header, since the group may appear more than once.
    bool inGroup = false;
    std::optional<std::size_t> groupAt;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (isGroupHeader(lines[i])) {
            inGroup = trimmed(lines[i]) == kDefaultGroup;
            if (inGroup && !groupAt)
                groupAt = i;
            continue;
        }
        // Only a non-empty value counts as a choice, so a bare "type=" line is treated as unset.
        if (inGroup && keyOf(lines[i]) == type && !valueOf(lines[i]).empty())
            return std::string(mimeApps); // the user's (or our earlier) choice stands
    }
    const std::string line = std::string(type) + "=" + std::string(entry) + ";";
    if (groupAt) {
        // The new line goes right after the first group header: a header at index 2 puts it at
        // index 3.
        lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(*groupAt + 1), line);
    } else {
        // A blank line separates the new group from the existing text unless that text already
        // ends with a blank line.
        if (!lines.empty() && !trimmed(lines.back()).empty())
            lines.emplace_back();
        lines.emplace_back(kDefaultGroup);
        lines.push_back(line);
    }
    return joinLines(lines);
}

std::string withoutDefaultApplication(std::string_view mimeApps, std::string_view type, std::string_view entry)
{
    std::vector<std::string> lines;
    bool inGroup = false;
    bool removed = false;
    // Drops each line in a [Default Applications] group whose key is the type and whose value is
    // exactly the entry, with or without one trailing ';'. A value that also lists other entries
    // stays.
    for (const std::string_view line : splitLines(mimeApps)) {
        if (isGroupHeader(line))
            inGroup = trimmed(line) == kDefaultGroup;
        else if (inGroup && keyOf(line) == type &&
                 (valueOf(line) == entry || valueOf(line) == std::string(entry) + ";")) {
            removed = true;
            continue;
        }
        lines.emplace_back(line);
    }
    // Untouched input is returned as it was, so updateMimeApps sees no change and writes nothing.
    return removed ? joinLines(lines) : std::string(mimeApps);
}

platform::Status removeLinuxShellMenu(const Tools& tools, const LinuxPlaces& places)
{
    ErrorList errors;
    // Each status is collected, so a failed mimeapps edit does not stop the file removals or the
    // refreshes.
    errors.add(updateMimeApps(places.mimeApps, [](std::string_view text) {
        return withoutDefaultApplication(text, kKvxMimeType, openEntryName());
    }));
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
        // An occurrence counts only when text start, a line feed or a space bounds it on each
        // side. "X-TarviKvx-Helper=true" on its own line matches, and "X-TarviKvx-Helper=trueish"
        // fails at the end.
        const bool lineStart = pos == 0 || (*text)[pos - 1] == '\n' || (*text)[pos - 1] == ' ';
        const std::size_t end = pos + kOwnerMarker.size();
        const bool lineEnd = end == text->size() || (*text)[end] == '\n' || (*text)[end] == ' ';
        if (lineStart && lineEnd)
            return true;
    }
    return false;
}

} // namespace tarvikvx::desktop
