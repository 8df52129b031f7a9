// The Finder integration, run on any platform: a fake application bundle in a temporary folder, a
// temporary HOME, and a recording runner in place of the macOS tools.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "core/paths.hpp"
#include "desktop/openwith_app.hpp"
#include "desktop/quick_actions.hpp"
#include "desktop/quoting.hpp"
#include "desktop/shell_menu.hpp"
#include "desktop/tools.hpp"
#include "desktop_fixtures.hpp"
#include "support/temp_dir.hpp"

namespace tarvikvx::desktop {
namespace {

namespace fs = std::filesystem;
using testing::Argv;
using testing::readPlist;
using testing::RecordingRunner;
using testing::RunResult;
using testing::writeText;
using testsupport::readText;

// The explicit length of 15 keeps the embedded zero byte, so the copied icon is compared as binary
// data.
constexpr std::string_view kIconBytes{"icns\x00\x01"
                                      "fake icon",
                                      15};

// osacompile's visible effect: an applet bundle with Contents/MacOS/applet and Contents/Resources.
platform::Result<RunResult> fakeOsacompile(const Argv& argv)
{
    // argv is osacompile, -o, then the output bundle, so index 2 is where the fake builds the
    // applet layout. It also writes its own Info.plist, which the install has to overwrite.
    const fs::path staged = argv.at(2);
    writeText(staged / "Contents" / "MacOS" / "applet", "#!applet\n");
    fs::create_directories(staged / "Contents" / "Resources");
    writeText(staged / "Contents" / "Info.plist", "compiler's own\n");
    return RunResult{};
}

// Each test gets a temporary folder and a HOME inside it. The fake bundle sits in a folder whose
// name has an apostrophe and double quotes, to exercise quoting. A recording runner stands in for
// the macOS tools and fakes osacompile.
class Finder : public ::testing::Test {
protected:
    Finder()
        : env_(testing::homeEnv(tmp_.path() / "home")),
          bundle_(tmp_.path() / "Ali'nin \"Uygulamaları\"" / "Tarvi KVX Helper.app"),
          exe_(bundle_ / "Contents" / "MacOS" / "tarvikvx-helper")
    {
        writeText(exe_, "exe");
        writeText(bundle_ / "Contents" / "Resources" / "AppIcon.icns", kIconBytes);
        runner_.reply("osacompile", fakeOsacompile);
    }

    ShellMenu menu(std::optional<fs::path> exe = std::nullopt)
    {
        // The menu is built for macOS with the recording runner and a predicate that returns true
        // for any name. Its program callback gives either the passed path or the fake bundle's
        // executable, and that is how the menu finds the bundle.
        ShellMenuOps ops;
        ops.desktop = ui::Desktop::macOS;
        ops.tools = Tools{runner_.fn(), [](std::string_view) { return true; }};
        ops.program = [p = exe.value_or(exe_)] { return platform::Result<fs::path>(p); };
        return ShellMenu(ops);
    }

    fs::path services() const { return tmp_.path() / "home" / "Library" / "Services"; }
    // This is the applet's final location as the code under test computes it. Staging folders are
    // looked for next to it.
    fs::path app() const { return openWithAppPath(); }

    // Staging folders are made beside the applet with names starting "openwith", so any found
    // after apply were not cleaned up.
    std::vector<fs::path> stagingLeftovers() const
    {
        std::vector<fs::path> out;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(app().parent_path(), ec)) {
            if (e.path().filename().string().starts_with("openwith"))
                out.push_back(e.path());
        }
        return out;
    }

    // Each Quick Action must have both files. The applet's Info.plist must be kOpenWithInfoPlist
    // rather than the compiler's, the icon must be copied byte for byte as applet.icns, and no
    // staging folder may remain.
    void expectInstalled()
    {
        for (const QuickAction& a : quickActions) {
            EXPECT_TRUE(fs::exists(services() / a.folder / "Contents" / "Info.plist")) << a.folder;
            EXPECT_TRUE(fs::exists(services() / a.folder / "Contents" / "document.wflow")) << a.folder;
        }
        EXPECT_EQ(readText(app() / "Contents" / "Info.plist"), kOpenWithInfoPlist);
        EXPECT_EQ(readText(app() / "Contents" / "Resources" / "applet.icns"), kIconBytes);
        EXPECT_TRUE(fs::exists(app() / "Contents" / "MacOS" / "applet"));
        EXPECT_TRUE(stagingLeftovers().empty());
    }

    // Members are built in declaration order, so tmp_ exists before env_, bundle_ and exe_ use its
    // path in the constructor.
    testsupport::TempDir tmp_;
    testing::ScopedEnv env_;
    fs::path bundle_;
    fs::path exe_;
    RecordingRunner runner_;
};

TEST_F(Finder, EnablingInstallsEverythingWithToolsInOrder)
{
    ShellMenu m = menu();
    const platform::Status st = m.apply(true);
    ASSERT_TRUE(st) << st.error().text();
    expectInstalled();

    const std::vector<Argv> first = runner_.calls();
    ASSERT_EQ(first.size(), 5u);
    // The count is 3 for program, -o and output path. Then each script line adds an -e flag and
    // the line itself, which gives 16 here.
    ASSERT_EQ(first[0].size(), 3u + 16u);
    EXPECT_EQ(first[0][0], kOsacompileTool);
    EXPECT_EQ(first[0][1], "-o");
    // The bundle is compiled in an "openwith…" folder next to the final applet, so compiling never
    // touches an installed applet.
    const fs::path staged = first[0][2];
    EXPECT_EQ(staged.filename(), "Tarvi KVX Helper.app");
    EXPECT_EQ(staged.parent_path().parent_path(), app().parent_path());
    EXPECT_TRUE(staged.parent_path().filename().string().starts_with("openwith"));
    const auto script = openWithAppScript(bundle_);
    for (std::size_t i = 0; i < script.size(); ++i) {
        EXPECT_EQ(first[0][3 + 2 * i], "-e");
        EXPECT_EQ(first[0][4 + 2 * i], script[i]);
    }
    // The staged bundle has its extended attributes cleared recursively and is signed ad hoc with
    // "--sign -". Only then is the final path registered with lsregister -f, which shows the
    // staged bundle was moved into place first. pbs -update refreshes the Services menu last.
    EXPECT_EQ(first[1], (Argv{std::string(kXattrTool), "-cr", staged.string()}));
    EXPECT_EQ(first[2], (Argv{std::string(kCodesignTool), "--force", "--sign", "-", staged.string()}));
    EXPECT_EQ(first[3], (Argv{std::string(kLsregisterTool), "-f", app().string()}));
    EXPECT_EQ(first[4], (Argv{std::string(kPbsTool), "-update"}));
}

TEST_F(Finder, PropertyListsParseWithTheirValues)
{
    ShellMenu m = menu();
    ASSERT_TRUE(m.apply(true));
    for (const QuickAction& a : quickActions) {
        const fs::path contents = services() / a.folder / "Contents";
        // readPlist parses with Python's plistlib, so each file must be a valid property list, not
        // just text that matches.
        const nlohmann::json info = readPlist(contents / "Info.plist");
        const nlohmann::json service = info.at("NSServices").at(0);
        EXPECT_EQ(service.at("NSMenuItem").at("default"), a.title);
        EXPECT_EQ(service.at("NSIconName"), "NSActionTemplate");
        EXPECT_EQ(service.at("NSMessage"), "runWorkflowAsService");
        EXPECT_EQ(service.at("NSRequiredContext").at("NSApplicationIdentifier"), "com.apple.finder");
        // The service is offered only inside Finder, and only for the one document type.
        EXPECT_EQ(service.at("NSSendFileTypes"), nlohmann::json::array({"com.tarvikvx.kvx"}));

        const nlohmann::json wf = readPlist(contents / "document.wflow");
        EXPECT_EQ(wf.at("AMApplicationBuild"), "523");
        EXPECT_EQ(wf.at("AMApplicationVersion"), "2.10");
        EXPECT_EQ(wf.at("AMDocumentVersion"), "2");
        const nlohmann::json action = wf.at("actions").at(0).at("action");
        EXPECT_EQ(action.at("ActionName"), "Run Shell Script");
        EXPECT_EQ(action.at("BundleIdentifier"), "com.apple.RunShellScript");
        EXPECT_EQ(action.at("Class Name"), "RunShellScriptAction");
        EXPECT_EQ(action.at("AMActionVersion"), "2.0.3");
        EXPECT_EQ(action.at("CFBundleVersion"), "2.0.3");
        EXPECT_EQ(action.at("UUID"), "6E3B1E3C-6C0B-4E4B-9C9A-3D6F1B1A0003");
        const nlohmann::json params = action.at("ActionParameters");
        // The shell command stored in each workflow must be exactly quickActionCommand for that
        // action's intent.
        EXPECT_EQ(params.at("COMMAND_STRING"), quickActionCommand(bundle_, a.intent));
        EXPECT_EQ(params.at("inputMethod"), 1);
        EXPECT_EQ(params.at("shell"), "/bin/sh");
        EXPECT_EQ(params.at("CheckedForUserDefaultShell"), true);
        EXPECT_EQ(params.at("source"), "");
        const nlohmann::json meta = wf.at("workflowMetaData");
        EXPECT_EQ(meta.at("workflowTypeIdentifier"), "com.apple.Automator.servicesMenu");
        EXPECT_EQ(meta.at("serviceInputTypeIdentifier"), "com.apple.Automator.fileSystemObject");
        EXPECT_EQ(meta.at("presentationMode"), 15);
        EXPECT_EQ(meta.at("useAutomaticInputType"), false);
    }
    const nlohmann::json applet = readPlist(app() / "Contents" / "Info.plist");
    EXPECT_EQ(applet.at("CFBundleExecutable"), "applet");
    EXPECT_EQ(applet.at("CFBundleIdentifier"), "com.tarvikvx.helper.openwith");
    EXPECT_EQ(applet.at("LSUIElement"), true);
    EXPECT_EQ(applet.at("CFBundleDocumentTypes").at(0).at("LSItemContentTypes"),
              nlohmann::json::array({"com.tarvikvx.kvx"}));
}

TEST_F(Finder, WorkflowTextEscapesQuotesAndApostrophes)
{
    const std::string command = quickActionCommand(bundle_, "sign");
    // Inside single quotes, each apostrophe in the bundle path becomes '\'' (close, escaped quote,
    // reopen), while double quotes need no escape. The "$@" loop starts one open call per file,
    // passing --args --shell, the intent and "$f".
    EXPECT_EQ(command,
              R"(for f in "$@"; do /usr/bin/open -n -g -a ')" + (tmp_.path() / "Ali'\\''nin").string() +
                  R"( "Uygulamaları"/Tarvi KVX Helper.app' --args --shell sign "$f"; done)");
    ShellMenu m = menu();
    ASSERT_TRUE(m.apply(true));
    const std::string wflow = readText(services() / "TARVIKVX ile imzala.workflow" / "Contents" / "document.wflow");
    // In the XML, " and ' appear as the references &#34; and &#39;, so the shell text survives the
    // plist encoding unchanged.
    const std::string expected = "<string>for f in &#34;$@&#34;; do /usr/bin/open -n -g -a &#39;" +
        (tmp_.path() / "Ali&#39;\\&#39;&#39;nin").string() +
        " &#34;Uygulamaları&#34;/Tarvi KVX Helper.app&#39; --args --shell sign "
        "&#34;$f&#34;; done</string>";
    EXPECT_NE(wflow.find(expected), std::string::npos) << wflow;
    // The rest is the template byte for byte.
    EXPECT_EQ(wflow, quickActionWorkflow(command));
}

// Run by a real shell, each workflow command starts `open` once per file with the right arguments.
TEST_F(Finder, WorkflowCommandGivesOpenTheRightArguments)
{
    ShellMenu m = menu();
    ASSERT_TRUE(m.apply(true));
    const fs::path fakeOpen = tmp_.path() / "fake open";
    const fs::path record = tmp_.path() / "argv.txt";
    // The fake open appends each argument followed by a zero byte to $RECORD, then a newline per
    // call. Zero separators keep arguments containing spaces and quotes distinguishable.
    writeText(
        fakeOpen,
        "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\0' \"$a\"; done >> \"$RECORD\"\nprintf '\\n' >> \"$RECORD\"\n");
    // owner_all makes the fake script executable.
    fs::permissions(fakeOpen, fs::perms::owner_all);
    const std::vector<std::string> files{tmp_.path() / "belge 1.kvx", tmp_.path() / "Ali'nin \"belgesi\".kvx"};
    for (const QuickAction& a : quickActions) {
        fs::remove(record);
        std::string command = readPlist(services() / a.folder / "Contents" /
                                        "document.wflow")["actions"][0]["action"]["ActionParameters"]["COMMAND_STRING"];
        const std::size_t at = command.find("/usr/bin/open");
        ASSERT_NE(at, std::string::npos);
        // "/usr/bin/open" is 13 characters long. It is swapped for the quoted path of the fake,
        // which itself contains a space, and the rest of the command runs unchanged.
        command.replace(at, 13, shellQuote(fakeOpen.string()));
        const auto ran = platform::process::runAndWait(
            {"/usr/bin/env", "RECORD=" + record.string(), "/bin/sh", "-c", command, "sh", files[0], files[1]});
        ASSERT_TRUE(ran);
        ASSERT_EQ(ran->exitStatus, 0) << ran->output;
        std::string expected;
        for (const std::string& f : files) {
            for (const std::string& arg : {std::string("-n"), std::string("-g"), std::string("-a"), bundle_.string(),
                                           std::string("--args"), std::string("--shell"), std::string(a.intent), f})
                expected += arg + '\0';
            expected += '\n';
        }
        // One record line per file, each holding the full argument list. This proves open runs
        // once per file and that the quoted bundle path and file names reach it intact.
        EXPECT_EQ(readText(record), expected) << a.intent;
    }
}

TEST_F(Finder, AppletScriptLines)
{
    const fs::path bundle = "/Applications/Ali'nin \"X\".app";
    const auto lines = openWithAppScript(bundle);
    EXPECT_EQ(lines[0], "on run");
    // In the AppleScript string literal, the shell's '\'' turns into '\\'' and each double quote
    // becomes \".
    EXPECT_EQ(lines[1], R"(do shell script "/usr/bin/open -a '/Applications/Ali'\\''nin \"X\".app'")");
    EXPECT_EQ(lines[2], "end run");
    EXPECT_EQ(lines[3], "on open theFiles");
    EXPECT_EQ(lines[4], "repeat with theFile in theFiles");
    EXPECT_EQ(
        lines[5],
        R"(do shell script "/usr/bin/open -n -g -a '/Applications/Ali'\\''nin \"X\".app' --args --shell open " & quoted form of POSIX path of theFile)");
    EXPECT_EQ(lines[6], "end repeat");
    EXPECT_EQ(lines[7], "end open");
}

TEST_F(Finder, FailingCompileKeepsTheOldAppletAndNoStagingFolder)
{
    // This marker shows whether the existing applet was replaced.
    writeText(app() / "Contents" / "old-marker", "previous applet");
    runner_.reply("osacompile", [](const Argv& argv) -> platform::Result<RunResult> {
        writeText(fs::path(argv.at(2)) / "Contents" / "half", "half-built");
        // The failing compile leaves a half-built file in the staging bundle, and its output has
        // surrounding spaces and a trailing newline.
        return RunResult{1, "  syntax error: boom\n"};
    });
    ShellMenu m = menu();
    const platform::Status st = m.apply(true);
    ASSERT_FALSE(st);
    // The message is the tool name, then the exit status, then the output trimmed of surrounding
    // whitespace.
    EXPECT_EQ(st.error().text(), "osacompile: exit status 1: syntax error: boom");
    EXPECT_EQ(readText(app() / "Contents" / "old-marker"), "previous applet");
    EXPECT_FALSE(fs::exists(app() / "Contents" / "half"));
    EXPECT_TRUE(stagingLeftovers().empty());
    // The Quick Actions do not depend on the applet, and the Services menu is refreshed anyway.
    for (const QuickAction& a : quickActions)
        EXPECT_TRUE(fs::exists(services() / a.folder / "Contents" / "document.wflow"));
    const auto programs = runner_.programs();
    // After the compile fails, xattr, codesign and lsregister are skipped, and only pbs still
    // runs.
    EXPECT_EQ(programs, (std::vector<std::string>{"osacompile", "pbs"}));
}

TEST_F(Finder, MissingIconFailsTheBuildBeforeSigning)
{
    writeText(app() / "Contents" / "old-marker", "previous applet");
    // Without the bundle's icon, the copy fails after osacompile but before xattr and codesign.
    // The old applet stays in place and the staging folder is removed.
    fs::remove(bundle_ / "Contents" / "Resources" / "AppIcon.icns");
    ShellMenu m = menu();
    const platform::Status st = m.apply(true);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().text().find("AppIcon.icns"), std::string::npos) << st.error().text();
    EXPECT_TRUE(fs::exists(app() / "Contents" / "old-marker"));
    EXPECT_TRUE(stagingLeftovers().empty());
    EXPECT_EQ(runner_.programs(), (std::vector<std::string>{"osacompile", "pbs"}));
}

TEST_F(Finder, FailuresCombineAndTheServicesMenuIsStillRefreshed)
{
    // A file where the second workflow folder belongs stops the Quick Actions there.
    writeText(services() / quickActions[1].folder, "not a folder");
    // codesign fails as well, so there are two independent errors to combine.
    runner_.reply("codesign", [](const Argv&) -> platform::Result<RunResult> { return RunResult{1, "no identity"}; });
    ShellMenu m = menu();
    const platform::Status st = m.apply(true);
    ASSERT_FALSE(st);
    const std::string text = st.error().text();
    const std::size_t lf = text.find('\n');
    ASSERT_NE(lf, std::string::npos) << text;
    // The errors are joined with a newline: first the Quick Action error naming the blocked
    // folder, then the codesign error.
    EXPECT_NE(text.substr(0, lf).find(quickActions[1].folder), std::string::npos) << text;
    EXPECT_EQ(text.substr(lf + 1), "codesign: exit status 1: no identity");
    // Actions before the blocked one stay installed, and those after it are never written. The
    // applet, whose signing failed, is not installed, and pbs still runs last.
    EXPECT_TRUE(fs::exists(services() / quickActions[0].folder / "Contents" / "document.wflow"));
    EXPECT_FALSE(fs::exists(services() / quickActions[2].folder));
    EXPECT_FALSE(fs::exists(app()));
    EXPECT_EQ(runner_.programs().back(), "pbs");
}

TEST_F(Finder, OutsideABundleFailsAndStillRefreshes)
{
    // An executable that is not inside an app bundle gives an error quoting its path. Nothing is
    // written under Services, and only pbs runs.
    const fs::path loose = tmp_.path() / "bin" / "tarvikvx-helper";
    ShellMenu m = menu(loose);
    const platform::Status st = m.apply(true);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "helper is not running from its app bundle: " + loose.string());
    EXPECT_EQ(runner_.programs(), (std::vector<std::string>{"pbs"}));
    EXPECT_FALSE(fs::exists(services()));
}

TEST_F(Finder, DisablingRemovesEverythingAndTwiceSucceeds)
{
    ShellMenu m = menu();
    ASSERT_TRUE(m.apply(true));
    // This workflow belongs to no Quick Action, so disabling must leave it alone.
    writeText(services() / "Someone else.workflow" / "Contents" / "document.wflow", "theirs");
    runner_.clear();
    ASSERT_TRUE(m.apply(false));
    for (const QuickAction& a : quickActions)
        EXPECT_FALSE(fs::exists(services() / a.folder));
    EXPECT_FALSE(fs::exists(app()));
    EXPECT_EQ(readText(services() / "Someone else.workflow" / "Contents" / "document.wflow"), "theirs");
    EXPECT_EQ(
        runner_.calls(),
        (std::vector<Argv>{{std::string(kLsregisterTool), "-u", app().string()}, {std::string(kPbsTool), "-update"}}));
    // Nothing left to remove is no error; a failing unregister does not count.
    runner_.reply("lsregister", [](const Argv&) -> platform::Result<RunResult> { return RunResult{3, "unknown"}; });
    EXPECT_TRUE(m.apply(false));
}

TEST_F(Finder, OffThenOnRecreatesEverything)
{
    ShellMenu m = menu();
    ASSERT_TRUE(m.apply(true));
    ASSERT_TRUE(m.apply(false));
    // A second enable after removal recreates everything and leaves no staging folder behind.
    ASSERT_TRUE(m.apply(true));
    expectInstalled();
}

TEST(MacTool, ErrorNamesTheToolTheRunErrorAndTheOutput)
{
    RecordingRunner runner;
    // The reply returns a run error, meaning the program did not start, rather than a nonzero
    // status.
    runner.reply("xattr", [](const Argv&) -> platform::Result<RunResult> { return platform::fail("start x: denied"); });
    const platform::Status st = runMacTool(runner.fn(), kXattrTool, {"-cr", "/x"});
    ASSERT_FALSE(st);
    // A run error becomes "<tool file name>: <run error>: <output>". The output is empty here,
    // which leaves the trailing ": ".
    EXPECT_EQ(st.error().text(), "xattr: start x: denied: ");
    // The tool constant is the full path, while the error message uses only its file name.
    EXPECT_EQ(runner.calls(), (std::vector<Argv>{{"/usr/bin/xattr", "-cr", "/x"}}));
    // With no arguments and no scripted reply, the default empty success passes through.
    EXPECT_TRUE(runMacTool(runner.fn(), kCodesignTool, {}));
}

TEST(Workflow, TemplateHasOneCommandSlot)
{
    const std::string a = quickActionWorkflow("A");
    const std::string b = quickActionWorkflow("BB");
    ASSERT_FALSE(a.empty());
    // "A" and "BB" differ by one character, so the lengths differ by exactly one only if the
    // command is inserted once.
    EXPECT_EQ(b.size(), a.size() + 1);
    EXPECT_EQ(a.find("@COMMAND_STRING@"), std::string::npos);
    EXPECT_TRUE(a.starts_with(kPlistHeader));
    // Both results have the same number of lines, so inserting a command adds no line breaks to
    // the template.
    EXPECT_EQ(std::count(a.begin(), a.end(), '\n'), std::count(b.begin(), b.end(), '\n'));
}

} // namespace
} // namespace tarvikvx::desktop
