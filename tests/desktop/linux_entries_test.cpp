// The freedesktop.org entries: checked by desktop-file-validate, read back by an independent reading
// of the Desktop Entry rules, launched for real by GIO, and the MIME package compiled by
// update-mime-database.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include <chrono>
#include <fstream>
#include <map>
#include <thread>

#include "core/paths.hpp"
#include "desktop/linux_entries.hpp"
#include "desktop/shell_menu.hpp"
#include "desktop_fixtures.hpp"
#include "support/temp_dir.hpp"

namespace tarvikvx::desktop {
namespace {

namespace fs = std::filesystem;
using testing::Argv;
using testing::RecordingRunner;
using testing::RunResult;
using testing::writeText;
using testsupport::readText;

// ---- an independent reading of the Desktop Entry rules ----

// Groups of key=value lines.
using KeyFile = std::map<std::string, std::map<std::string, std::string>>;

// Splits the text at '\n' and skips empty lines and lines starting with '#'. A line that both
// starts with '[' and ends with ']' names the group for the lines after it. Keys met before any
// group go under the empty group name. Every other line is split at its first '=', so "[A]\nk=v=w"
// gives A → k → "v=w". A repeated key keeps its last value, and a line with no '=' throws.
KeyFile parseKeyFile(const std::string& text)
{
    KeyFile out;
    std::string group;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(pos, end - pos);
        // Without a final newline, end is text.size(), so pos goes one past the end and the loop
        // stops cleanly.
        pos = end + 1;
        if (line.empty() || line[0] == '#')
            continue;
        if (line.front() == '[' && line.back() == ']') {
            group = line.substr(1, line.size() - 2);
            continue;
        }
        const std::size_t eq = line.find('=');
        if (eq == std::string::npos)
            throw std::runtime_error("not a key line: " + line);
        out[group][line.substr(0, eq)] = line.substr(eq + 1);
    }
    return out;
}

// The value of a string key: \s \n \t \r \\ escapes.
std::string unescapeString(const std::string& value)
{
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        // A lone backslash at the very end is copied as it stands rather than read as an escape.
        if (value[i] != '\\' || i + 1 == value.size()) {
            out.push_back(value[i]);
            continue;
        }
        const char c = value[++i];
        switch (c) {
        case 's':
            out.push_back(' ');
            break;
        case 'n':
            out.push_back('\n');
            break;
        case 't':
            out.push_back('\t');
            break;
        case 'r':
            out.push_back('\r');
            break;
        case '\\':
            out.push_back('\\');
            break;
        default:
            // Any other escape, such as "\;", makes the value unreadable and fails the check.
            throw std::runtime_error("bad string escape");
        }
    }
    return out;
}

// The command an Exec value starts for one file: arguments split at spaces, double-quoted ones with
// \" \` \$ \\ unescaped, %% as %, an unquoted %f replaced by the file.
Argv execArgv(const std::string& execValue, const std::string& file)
{
    // Two layers are undone in turn: first the string-key escapes, then Exec quoting. In the test
    // below, the file text c\\"d becomes c\"d after the first layer, and then the quote rule turns
    // it into c"d.
    const std::string exec = unescapeString(execValue);
    Argv out;
    std::size_t i = 0;
    while (i < exec.size()) {
        if (exec[i] == ' ') {
            ++i;
            continue;
        }
        std::string arg;
        if (exec[i] == '"') {
            for (++i;; ++i) {
                if (i >= exec.size())
                    throw std::runtime_error("unterminated quote");
                if (exec[i] == '"')
                    break;
                // Inside quotes, a backslash is dropped only before ", `, $ or \; the next
                // character is then pushed literally. A backslash before anything else throws.
                if (exec[i] == '\\' && i + 1 < exec.size() &&
                    std::string_view("\"`$\\").find(exec[i + 1]) != std::string_view::npos)
                    ++i;
                else if (exec[i] == '\\')
                    throw std::runtime_error("bad quoted escape");
                // A quoted '%' must be doubled and is kept as one, so "%%" → "%". A single '%', or
                // a field code such as %f inside quotes, throws.
                if (exec[i] == '%') {
                    if (i + 1 >= exec.size() || exec[i + 1] != '%')
                        throw std::runtime_error("field code in quotes");
                    ++i;
                }
                arg.push_back(exec[i]);
            }
            // Steps past the closing quote. A character straight after it starts a new argument.
            ++i;
            out.push_back(arg);
            continue;
        }
        for (; i < exec.size() && exec[i] != ' '; ++i) {
            // A reserved character outside quotes, such as the single quote in /a'b, fails the
            // reading.
            if (std::string_view("\"'\\><~|&;$*?#()`\t\n").find(exec[i]) != std::string_view::npos)
                throw std::runtime_error("reserved character outside quotes");
            arg.push_back(exec[i]);
        }
        // Only an argument that is exactly "%f" is replaced. Any other '%', even "%%" outside
        // quotes, throws, so only these forms read back.
        if (arg == "%f")
            out.push_back(file);
        else if (arg.find('%') != std::string::npos)
            throw std::runtime_error("unexpected field code " + arg);
        else
            out.push_back(arg);
    }
    return out;
}

TEST(ExecReading, ReadsQuotedArguments)
{
    EXPECT_EQ(execArgv(R"("/a b/c\\"d\\$e\\\\f%%g" --shell open %f)", "/f"),
              (Argv{"/a b/c\"d$e\\f%g", "--shell", "open", "/f"}));
    EXPECT_THROW(execArgv("/a'b %f", "/f"), std::runtime_error);
    EXPECT_THROW(execArgv("\"/a %f\"", "/f"), std::runtime_error);
}

// ---- the entries ----

struct Fixture {
    // tmp is declared first, so it is built before env and program, which both use its path. env
    // is declared before places, so userLinuxPlaces() reads the temporary HOME. The program
    // directory holds a quote, %, ", $, `, a backslash and spaces, so every quoting layer is
    // exercised.
    Fixture()
        : env(testing::homeEnv(tmp.path() / "home")),
          program(tmp.path() / "Ali'nin 100% \"$HOME\" `x` back\\slash" / "tarvikvx-helper"),
          places(userLinuxPlaces())
    {
        writeRecordingProgram(program);
    }
    // A program that records its arguments, one NUL-ended each, to "argv" beside it.
    static void writeRecordingProgram(const fs::path& path)
    {
        // The script records $0 and then each argument, each ended by NUL. It writes argv.tmp and
        // renames it, so "argv" only appears once it is complete; the launch test polls for it.
        writeText(path,
                  "#!/bin/sh\nd=$(dirname \"$0\")\nfor a in \"$0\" \"$@\"; do printf '%s\\0' \"$a\"; done "
                  "> \"$d/argv.tmp\" && mv \"$d/argv.tmp\" \"$d/argv\"\n");
        // owner_all gives read, write and execute to the owner, so the script can be started.
        fs::permissions(path, fs::perms::owner_all);
    }
    Tools recording()
    {
        // The tool check answers true for every name, so each cache tool counts as present and its
        // call goes to the recording runner instead of being run.
        return Tools{runner.fn(), [](std::string_view) { return true; }};
    }

    testsupport::TempDir tmp;
    testing::ScopedEnv env;
    fs::path program;
    LinuxPlaces places;
    RecordingRunner runner;
};

bool haveTool(const char* name) { return programInPath(name); }

TEST(LinuxEntries, PlacesFollowXdgDataHome)
{
    Fixture f;
    const fs::path data = f.tmp.path() / "home" / ".local" / "share";
    EXPECT_EQ(f.places.applications, data / "applications");
    EXPECT_EQ(f.places.mimeDatabase, data / "mime");
    EXPECT_EQ(f.places.serviceMenus, data / "kio" / "servicemenus");
    EXPECT_EQ(f.places.autostart, f.tmp.path() / "home" / ".config" / "autostart");
    EXPECT_EQ(f.places.mimeApps, f.tmp.path() / "home" / ".config" / "mimeapps.list");
    // A relative XDG_DATA_HOME is ignored, and the places fall back to HOME/.local/share.
    const testing::ScopedEnv relative("XDG_DATA_HOME", "relative/share");
    EXPECT_EQ(userLinuxPlaces().applications, f.tmp.path() / "home" / ".local" / "share" / "applications");
}

TEST(LinuxEntries, DesktopEntriesValidate)
{
    if (!haveTool("desktop-file-validate"))
        GTEST_SKIP() << "desktop-file-validate is not installed (scripts/setup installs it)";
    Fixture f;
    ASSERT_TRUE(writeLinuxShellMenu(f.recording(), f.places, f.program));
    for (const char* intent : {"open", "sign", "verify"}) {
        const fs::path entry = f.places.applications / desktopEntryFileName(intent);
        const auto ran = platform::process::runAndWait({"desktop-file-validate", entry.string()});
        ASSERT_TRUE(ran);
        EXPECT_EQ(ran->exitStatus, 0) << ran->output;
        // Empty output means the validator gave neither errors nor warnings.
        EXPECT_EQ(ran->output, "") << readText(entry);
    }
}

TEST(LinuxEntries, ExecReadsBackAsProgramIntentAndFile)
{
    Fixture f;
    ASSERT_TRUE(writeLinuxShellMenu(f.recording(), f.places, f.program));
    // The file name holds an apostrophe, non-ASCII letters and spaces. It reaches the command only
    // through %f, so it needs no quoting in the entry.
    const std::string file = (f.tmp.path() / "Belgeler" / "Ali'nin sözleşmesi 2.kvx").string();
    const std::map<std::string, std::string> titles{
        {"open", "TARVIKVX ile aç"}, {"sign", "TARVIKVX ile imzala"}, {"verify", "TARVIKVX ile imzayı doğrula"}};
    for (const auto& [intent, title] : titles) {
        // Each entry is read by the independent parser above, not by the code that wrote it.
        const KeyFile kf = parseKeyFile(readText(f.places.applications / desktopEntryFileName(intent)));
        const auto& entry = kf.at("Desktop Entry");
        EXPECT_EQ(execArgv(entry.at("Exec"), file), (Argv{f.program.string(), "--shell", intent, file}));
        EXPECT_EQ(unescapeString(entry.at("Name")), title);
        EXPECT_EQ(unescapeString(entry.at("TryExec")), f.program.string());
        EXPECT_EQ(entry.at("MimeType"), "application/x-tarvikvx-kvx;");
        EXPECT_EQ(entry.at("NoDisplay"), "true");
        EXPECT_EQ(entry.at("Type"), "Application");
    }

    const fs::path menu = f.places.serviceMenus / kServiceMenuFileName;
    const KeyFile kf = parseKeyFile(readText(menu));
    EXPECT_EQ(kf.at("Desktop Entry").at("MimeType"), "application/x-tarvikvx-kvx;");
    EXPECT_EQ(kf.at("Desktop Entry").at("Actions"), "TarviKvxOpen;TarviKvxSign;TarviKvxVerify;");
    const std::map<std::string, std::string> actions{
        {"TarviKvxOpen", "open"}, {"TarviKvxSign", "sign"}, {"TarviKvxVerify", "verify"}};
    for (const auto& [action, intent] : actions) {
        const auto& group = kf.at("Desktop Action " + action);
        EXPECT_EQ(unescapeString(group.at("Name")), titles.at(intent));
        EXPECT_EQ(execArgv(group.at("Exec"), file), (Argv{f.program.string(), "--shell", intent, file}));
    }
    // The service menu file must have mode 0755, not just exist.
    struct stat st{};
    ASSERT_EQ(::stat(menu.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
}

// GIO, the launcher of GNOME's file manager, starts the entry with the file as one argument.
TEST(LinuxEntries, GioLaunchesTheEntryWithTheFile)
{
    if (!haveTool("gio"))
        GTEST_SKIP() << "gio is not installed";
    // GIO looks for the Exec program before it expands %% (GLib 2.74), so it refuses a program
    // path holding "%"; every other character that needs quoting is here.
    Fixture f;
    // The program path is rebuilt without '%' and its recorder rewritten, so GIO accepts the path.
    f.program = f.tmp.path() / "Ali'nin \"$HOME\" `x` back\\slash" / "tarvikvx-helper";
    Fixture::writeRecordingProgram(f.program);
    ASSERT_TRUE(writeLinuxShellMenu(f.recording(), f.places, f.program));
    // The file holds quotes, "$1" and '%', which GIO must pass through as one unchanged argument.
    const fs::path file = f.tmp.path() / "Ali'nin \"imzalı\" belgesi $1 100%.kvx";
    writeText(file, "kvx");
    const fs::path record = f.program.parent_path() / "argv";
    for (const char* intent : {"open", "verify"}) {
        // Removing the old record means the wait below only succeeds on this launch's record.
        fs::remove(record);
        const auto ran = platform::process::runAndWait(
            {"gio", "launch", (f.places.applications / desktopEntryFileName(intent)).string(), file.string()});
        ASSERT_TRUE(ran);
        ASSERT_EQ(ran->exitStatus, 0) << ran->output;
        // The program runs on its own; wait until it has written its record.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!fs::exists(record) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_TRUE(fs::exists(record)) << intent;
        // Expected record: the program path as $0, then "--shell", the intent and the file, each
        // NUL-ended.
        const std::string expected =
            f.program.string() + '\0' + "--shell" + '\0' + intent + '\0' + file.string() + '\0';
        EXPECT_EQ(readText(record), expected);
    }
}

TEST(LinuxEntries, MimePackageDeclaresKvxFiles)
{
    if (!haveTool("update-mime-database"))
        GTEST_SKIP() << "update-mime-database is not installed (scripts/setup installs it)";
    Fixture f;
    // systemTools() runs the real update-mime-database, so globs2 is the compiled output.
    const platform::Status st = writeLinuxShellMenu(systemTools(), f.places, f.program);
    ASSERT_TRUE(st) << st.error().text();
    const std::string globs = readText(f.places.mimeDatabase / "globs2");
    EXPECT_NE(globs.find("application/x-tarvikvx-kvx:*.kvx"), std::string::npos) << globs;

    ASSERT_TRUE(removeLinuxShellMenu(systemTools(), f.places));
    // After removal the recompiled database no longer mentions the type at all.
    EXPECT_EQ(readText(f.places.mimeDatabase / "globs2").find("tarvikvx"), std::string::npos);
}

TEST(LinuxEntries, MimePackageNamesTheDocumentIcon)
{
    // The package text is checked without any tool, so this part runs even when the database part
    // is skipped.
    const std::string xml = mimePackageText();
    EXPECT_NE(xml.find("<icon name=\"application-x-tarvikvx-kvx\"/>"), std::string::npos) << xml;
    EXPECT_NE(xml.find("<generic-icon name=\"x-office-document\"/>"), std::string::npos) << xml;
    if (!haveTool("update-mime-database"))
        GTEST_SKIP() << "update-mime-database is not installed (scripts/setup installs it)";
    Fixture f;
    ASSERT_TRUE(writeLinuxShellMenu(systemTools(), f.places, f.program));
    // The database the desktop reads names both icons for the type.
    EXPECT_NE(readText(f.places.mimeDatabase / "icons").find("application/x-tarvikvx-kvx:application-x-tarvikvx-kvx"),
              std::string::npos);
    EXPECT_NE(readText(f.places.mimeDatabase / "generic-icons").find("application/x-tarvikvx-kvx:x-office-document"),
              std::string::npos);
}

TEST(MimeApps, OpenBecomesTheDefaultUnlessTheUserChoseOneAndOnlyOursIsTakenOut)
{
    const std::string type = "application/x-tarvikvx-kvx";
    const std::string ours = "tarvikvx-helper-open.desktop";
    // before is the mimeapps.list text given in; afterSet is the expected text once ours is set as
    // default. When a [Default Applications] group already exists, our line is added at its top;
    // when none exists, the group is appended after a blank line.
    const struct {
        const char* name;
        std::string before, afterSet;
    } cases[] = {
        {"no file", "", "[Default Applications]\n" + type + "=" + ours + ";\n"},
        {"other groups and types kept",
         "[Added Associations]\n" + type +
             "=tarvikvx-helper-sign.desktop;\n\n[Default Applications]\ntext/plain=a.desktop\n",
         "[Added Associations]\n" + type + "=tarvikvx-helper-sign.desktop;\n\n[Default Applications]\n" + type + "=" +
             ours + ";\ntext/plain=a.desktop\n"},
        {"a group elsewhere", "[Added Associations]\ntext/plain=a.desktop\n",
         "[Added Associations]\ntext/plain=a.desktop\n\n[Default Applications]\n" + type + "=" + ours + ";\n"},
        {"the user's own choice stands", "[Default Applications]\n" + type + "=org.example.Viewer.desktop\n",
         "[Default Applications]\n" + type + "=org.example.Viewer.desktop\n"},
    };
    for (const auto& c : cases) {
        const std::string set = withDefaultApplication(c.before, type, ours);
        EXPECT_EQ(set, c.afterSet) << c.name;
        // Setting ours again must leave the text unchanged.
        EXPECT_EQ(withDefaultApplication(set, type, ours), set) << c.name << ": setting twice changes nothing";
        const std::string cleared = withoutDefaultApplication(set, type, ours);
        // If our line was added, clearing must remove every mention of ours. The sign entry in
        // [Added Associations] is a different name, so it does not match.
        if (c.afterSet.find(type + "=" + ours) != std::string::npos)
            EXPECT_EQ(cleared.find(ours), std::string::npos) << c.name;
        else
            EXPECT_EQ(cleared, set) << c.name << ": someone else's default is left alone";
    }
}

// GIO, as Thunar, Nautilus and Nemo use it: picking "imzala" once in "Open With" records it as last
// used, which without an explicit default becomes the double-click action.
TEST(MimeApps, PickingAnotherEntryOnceLeavesOpenTheDoubleClickDefault)
{
    if (!haveTool("update-desktop-database"))
        GTEST_SKIP() << "update-desktop-database is not installed (scripts/setup installs desktop-file-utils)";
    Fixture f;
    // GIO refuses a program path holding "%" (see GioLaunchesTheEntryWithTheFile).
    f.program = f.tmp.path() / "Ali'nin \"$HOME\" program" / "tarvikvx-helper";
    Fixture::writeRecordingProgram(f.program);
    ASSERT_TRUE(writeLinuxShellMenu(systemTools(), f.places, f.program));
    const std::string mimeApps = readText(f.places.mimeApps);
    EXPECT_NE(mimeApps.find("application/x-tarvikvx-kvx=tarvikvx-helper-open.desktop;"), std::string::npos) << mimeApps;

    // GIO looks the desktop ID up in the data directories of the temporary HOME. A null result
    // means the entries are not where GIO searches.
    GDesktopAppInfo* sign = g_desktop_app_info_new("tarvikvx-helper-sign.desktop");
    ASSERT_NE(sign, nullptr) << "GIO does not find the entries under " << f.places.applications;
    // Marks sign as last used, the same thing a single "Open With" choice does.
    ASSERT_TRUE(g_app_info_set_as_last_used_for_type(G_APP_INFO(sign), "application/x-tarvikvx-kvx", nullptr));
    g_object_unref(sign);
    // The explicit [Default Applications] line written above must still win over the last-used
    // choice.
    GAppInfo* chosen = g_app_info_get_default_for_type("application/x-tarvikvx-kvx", FALSE);
    ASSERT_NE(chosen, nullptr);
    EXPECT_STREQ(g_app_info_get_id(chosen), "tarvikvx-helper-open.desktop");
    g_object_unref(chosen);

    // Switched off, the default goes with the entries; the user's other lines stay.
    ASSERT_TRUE(removeLinuxShellMenu(systemTools(), f.places));
    EXPECT_EQ(readText(f.places.mimeApps).find("tarvikvx-helper-open.desktop"), std::string::npos);
}

TEST(LinuxEntries, CachesAreRefreshedOnlyWhenTheirToolExists)
{
    Fixture f;
    ASSERT_TRUE(writeLinuxShellMenu(f.recording(), f.places, f.program));
    // On both write and remove, the MIME database is refreshed before the desktop database.
    EXPECT_EQ(f.runner.calls(),
              (std::vector<Argv>{{"update-mime-database", f.places.mimeDatabase.string()},
                                 {"update-desktop-database", f.places.applications.string()}}));
    f.runner.clear();
    ASSERT_TRUE(removeLinuxShellMenu(f.recording(), f.places));
    EXPECT_EQ(f.runner.calls(),
              (std::vector<Argv>{{"update-mime-database", f.places.mimeDatabase.string()},
                                 {"update-desktop-database", f.places.applications.string()}}));
    f.runner.clear();
    // When every tool counts as absent, nothing is run and the write still succeeds.
    const Tools none{f.runner.fn(), [](std::string_view) { return false; }};
    ASSERT_TRUE(writeLinuxShellMenu(none, f.places, f.program));
    EXPECT_TRUE(f.runner.calls().empty());

    // update-desktop-database is made to exit with 1; the runner's other tools still answer
    // normally.
    f.runner.reply("update-desktop-database",
                   [](const Argv&) -> platform::Result<RunResult> { return RunResult{1, "bad entry\n"}; });
    const platform::Status st = writeLinuxShellMenu(f.recording(), f.places, f.program);
    ASSERT_FALSE(st);
    // The error joins the tool name, its exit status and its output, with the trailing newline
    // removed.
    EXPECT_EQ(st.error().text(), "update-desktop-database: exit status 1: bad entry");
}

TEST(LinuxEntries, FilesOfOthersAreNeverTouched)
{
    Fixture f;
    const fs::path foreign = f.places.applications / desktopEntryFileName("sign");
    const fs::path neighbour = f.places.applications / "org.example.Viewer.desktop";
    // A sign entry without the helper's marker stands in the place the helper would write to.
    writeText(foreign, "[Desktop Entry]\nType=Application\nName=Theirs\nExec=theirs %f\n");
    writeText(neighbour, "[Desktop Entry]\nName=Neighbour\n");
    const std::string autostart = "[Desktop Entry]\nType=Application\nName=User's own\nExec=x\n";
    writeText(f.places.autostart / kAutostartFileName, autostart);

    const platform::Status st = writeLinuxShellMenu(f.recording(), f.places, f.program);
    ASSERT_FALSE(st);
    // The refusal is reported, but the open and verify entries are still written, as the checks
    // below show.
    EXPECT_EQ(st.error().text(), foreign.string() + ": not written by the helper, left as it is");
    EXPECT_EQ(readText(foreign), "[Desktop Entry]\nType=Application\nName=Theirs\nExec=theirs %f\n");
    EXPECT_TRUE(writtenByHelper(f.places.applications / desktopEntryFileName("open")));
    EXPECT_TRUE(writtenByHelper(f.places.applications / desktopEntryFileName("verify")));

    ASSERT_TRUE(removeLinuxShellMenu(f.recording(), f.places));
    // The autostart file lacks the marker, so removing it leaves the user's text byte for byte.
    ASSERT_TRUE(removeAutostartEntry(f.places));
    EXPECT_TRUE(fs::exists(foreign));
    EXPECT_TRUE(fs::exists(neighbour));
    EXPECT_EQ(readText(f.places.autostart / kAutostartFileName), autostart);
    EXPECT_FALSE(fs::exists(f.places.applications / desktopEntryFileName("open")));
    EXPECT_FALSE(fs::exists(f.places.serviceMenus / kServiceMenuFileName));
}

TEST(LinuxEntries, OwnAutostartEntryIsRemoved)
{
    Fixture f;
    // With the marker line present, the file counts as the helper's own and is deleted.
    writeText(f.places.autostart / kAutostartFileName,
              "[Desktop Entry]\nType=Application\nName=Tarvi KVX Helper\nExec=x\nX-TarviKvx-Helper=true\n");
    ASSERT_TRUE(removeAutostartEntry(f.places));
    EXPECT_FALSE(fs::exists(f.places.autostart / kAutostartFileName));
    EXPECT_TRUE(removeAutostartEntry(f.places)); // gone already: fine
}

TEST(LinuxEntries, MarkerMustBeAWholeLine)
{
    Fixture f;
    const fs::path p = f.tmp.path() / "x.desktop";
    // The marker counts with or without a final newline, and also with spaces around it, as in the
    // XML-comment case. It does not count as part of "Comment=…" or when followed by more letters
    // as in "truely". A file without it, or a missing file, is not the helper's.
    const std::vector<std::pair<std::string, bool>> cases{
        {"[Desktop Entry]\nX-TarviKvx-Helper=true\n", true},
        {"[Desktop Entry]\nX-TarviKvx-Helper=true", true},
        {"<!-- X-TarviKvx-Helper=true -->\n", true},
        {"[Desktop Entry]\nX-TarviKvx-Helper=truely\n", false},
        {"[Desktop Entry]\nComment=X-TarviKvx-Helper=true\n", false},
        {"[Desktop Entry]\n", false},
    };
    for (const auto& [text, ours] : cases) {
        writeText(p, text);
        EXPECT_EQ(writtenByHelper(p), ours) << text;
    }
    EXPECT_FALSE(writtenByHelper(f.tmp.path() / "missing"));
}

// The switch on a Linux desktop: on writes exactly the entries, off removes exactly them.
TEST(LinuxShellMenu, SwitchWritesAndRemovesExactlyTheEntries)
{
    Fixture f;
    ShellMenuOps ops;
    ops.desktop = ui::Desktop::xdg;
    ops.tools = f.recording();
    // The program lookup always returns the fixture's recording program.
    ops.program = [p = f.program] { return platform::Result<fs::path>(p); };
    ShellMenu menu(ops);
    const fs::path neighbour = f.places.applications / "org.example.Viewer.desktop";
    writeText(neighbour, "[Desktop Entry]\nName=Neighbour\n");

    ASSERT_TRUE(menu.apply(true));
    for (const fs::path& file : linuxEntryFiles(f.places))
        EXPECT_TRUE(writtenByHelper(file)) << file;
    ASSERT_TRUE(menu.apply(false));
    for (const fs::path& file : linuxEntryFiles(f.places))
        EXPECT_FALSE(fs::exists(file)) << file;
    EXPECT_TRUE(fs::exists(neighbour));
    // Switching off a second time, with nothing left to remove, still succeeds.
    EXPECT_TRUE(menu.apply(false));
    // Switching back on rewrites every entry with the marker.
    ASSERT_TRUE(menu.apply(true));
    for (const fs::path& file : linuxEntryFiles(f.places))
        EXPECT_TRUE(writtenByHelper(file)) << file;
}

TEST(LinuxShellMenu, UnknownProgramWritesNothing)
{
    Fixture f;
    ShellMenuOps ops;
    ops.desktop = ui::Desktop::xdg;
    ops.tools = f.recording();
    ops.program = [] { return platform::Result<fs::path>(platform::fail("cannot find executable path")); };
    ShellMenu menu(ops);
    const platform::Status st = menu.apply(true);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "cannot find executable path");
    // A failed program lookup returns its error before anything is written; not even the
    // applications directory is created.
    EXPECT_FALSE(fs::exists(f.places.applications));
}

TEST(HelperProgramPath, AnAppImageIsTheProgramOnlyWhenThisProcessRunsFromIt)
{
    const testsupport::TempDir dir;
    const fs::path image = dir.path() / "Tarvi KVX Helper.AppImage";
    std::ofstream(image) << "image";
    // executablePath() must succeed here; .value() on a failure would end the test.
    const fs::path self = executablePath().value();
    ASSERT_TRUE(self.is_absolute());
    {
        // The runtime's mount holds this executable: the image is the program.
        const testing::ScopedEnv env({{"APPIMAGE", image.string()}, {"APPDIR", self.parent_path().string()}});
        EXPECT_EQ(helperProgramPath().value(), image);
    }
    // Inherited from an AppImage application that started this one: ignored.
    for (const auto& [appImage, appDir] : std::vector<std::pair<std::string, std::optional<std::string>>>{
             {image.string(), std::nullopt},
             {image.string(), dir.path().string()},
             {(dir.path() / "gone.AppImage").string(), self.parent_path().string()},
             {"relative.AppImage", self.parent_path().string()}}) {
        // Each case fails one condition: APPDIR absent, APPDIR not holding this executable, an
        // image that does not exist, or a relative APPIMAGE. In each case the result falls back to
        // this executable's own path.
        const testing::ScopedEnv env({{"APPIMAGE", appImage}, {"APPDIR", appDir}});
        EXPECT_EQ(helperProgramPath().value(), self) << appImage << " " << appDir.value_or("<unset>");
    }
}

} // namespace
} // namespace tarvikvx::desktop
