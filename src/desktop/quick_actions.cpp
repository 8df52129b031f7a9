/*
 * Generates and installs Finder Quick Actions. For each entry of quickActions, it writes an
 * Info.plist that declares a services menu item limited to Finder and KVX files. It also writes a
 * document.wflow, built from the embedded workflow template with a per-file shell loop spliced
 * into its one slot. Writing stops at the first failure, while removal tries every folder and
 * combines the results.
 */
#include "desktop/quick_actions.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "desktop/quoting.hpp"
#include "desktop/tools.hpp"
#include "embedded/workflow.hpp"
#include "platform/fs.hpp"

namespace tarvikvx::desktop {
namespace {

constexpr std::string_view kCommandSlot = "@COMMAND_STRING@";

// Finds document.wflow among the embedded files. An empty view when it is absent makes
// quickActionWorkflow return empty text.
std::string_view workflowTemplate()
{
    const auto files = embedded::workflow::files();
    const auto it =
        std::find_if(files.begin(), files.end(), [](const embedded::File& f) { return f.name == "document.wflow"; });
    if (it == files.end())
        return {};
    return {reinterpret_cast<const char*>(it->data.data()), it->data.size()};
}

} // namespace

const std::string_view kPlistHeader =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n";

std::string quickActionCommand(const std::filesystem::path& bundle, std::string_view intent)
{
    return fmt::format(R"(for f in "$@"; do /usr/bin/open -n -g -a {} --args --shell {} "$f"; done)",
                       shellQuote(bundle.string()), intent);
}

std::string quickActionInfoPlist(std::string_view title)
{
    std::string out(kPlistHeader);
    out += "<dict>\n"
           "\t<key>NSServices</key>\n"
           "\t<array>\n"
           "\t\t<dict>\n"
           "\t\t\t<key>NSIconName</key>\n"
           "\t\t\t<string>NSActionTemplate</string>\n"
           "\t\t\t<key>NSMenuItem</key>\n"
           "\t\t\t<dict>\n"
           "\t\t\t\t<key>default</key>\n";
    out += "\t\t\t\t<string>" + plistText(title) + "</string>\n";
    // The service is shown only in Finder (NSRequiredContext) and only for files of
    // kKvxTypeIdentifier (NSSendFileTypes).
    out += "\t\t\t</dict>\n"
           "\t\t\t<key>NSMessage</key>\n"
           "\t\t\t<string>runWorkflowAsService</string>\n"
           "\t\t\t<key>NSRequiredContext</key>\n"
           "\t\t\t<dict>\n"
           "\t\t\t\t<key>NSApplicationIdentifier</key>\n"
           "\t\t\t\t<string>com.apple.finder</string>\n"
           "\t\t\t</dict>\n"
           "\t\t\t<key>NSSendFileTypes</key>\n"
           "\t\t\t<array>\n";
    out += "\t\t\t\t<string>" + std::string(kKvxTypeIdentifier) + "</string>\n";
    out += "\t\t\t</array>\n"
           "\t\t</dict>\n"
           "\t</array>\n"
           "</dict>\n"
           "</plist>\n";
    return out;
}

std::string quickActionWorkflow(std::string_view command)
{
    const std::string_view tmpl = workflowTemplate();
    // The command replaces the placeholder; without one, the result is empty instead of a workflow
    // that runs nothing.
    const std::size_t slot = tmpl.find(kCommandSlot);
    if (slot == std::string_view::npos)
        return {}; // the build embeds the template; its test checks the one slot
    std::string out;
    // The command is escaped before splicing because the template is XML and the loop contains
    // quotes. reserve covers the template plus the command.
    const std::string escaped = plistText(command);
    out.reserve(tmpl.size() + escaped.size());
    out.append(tmpl.substr(0, slot));
    out += escaped;
    // Everything after the slot is copied unchanged, so only the first slot is replaced.
    out.append(tmpl.substr(slot + kCommandSlot.size()));
    return out;
}

platform::Status writeQuickActions(const std::filesystem::path& servicesDir, const std::filesystem::path& bundle)
{
    // A failure part way through leaves the earlier workflows in place.
    for (const QuickAction& action : quickActions) {
        const std::filesystem::path contents = servicesDir / action.folder / "Contents";
        TRY(platform::fs::createDirs(contents, 0755));
        // Whole-file replacement: Finder (or an overlapping rewrite) never reads half a workflow.
        TRY(platform::fs::writeFileAtomic(contents / "Info.plist", quickActionInfoPlist(action.title), 0644));
        TRY(platform::fs::writeFileAtomic(contents / "document.wflow",
                                          quickActionWorkflow(quickActionCommand(bundle, action.intent)), 0644));
    }
    return platform::ok();
}

platform::Status removeQuickActions(const std::filesystem::path& servicesDir)
{
    // Each folder's removal status is collected, so one failure does not skip the others.
    ErrorList errors;
    for (const QuickAction& action : quickActions)
        errors.add(platform::fs::removeTree(servicesDir / action.folder));
    return errors.result();
}

} // namespace tarvikvx::desktop
