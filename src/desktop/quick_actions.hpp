#pragma once

// Finder's Quick Actions for KVX files: one Automator service workflow per intent in the user's
// Services folder, each starting a new helper process in shell mode with the selected files.

#include <array>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace tarvikvx::desktop {

struct QuickAction {
    std::string_view intent;
    std::string_view title;  // the menu item
    std::string_view folder; // the workflow folder in the Services folder
};

inline constexpr std::array<QuickAction, 3> quickActions{{
    {"open", "TARVIKVX ile aç", "TARVIKVX ile ac.workflow"},
    {"sign", "TARVIKVX ile imzala", "TARVIKVX ile imzala.workflow"},
    {"verify", "TARVIKVX ile imzayı doğrula", "TARVIKVX ile imzayi dogrula.workflow"},
}};

// The uniform type identifier of KVX files; declared to the system by the installer.
inline constexpr std::string_view kKvxTypeIdentifier = "com.tarvikvx.kvx";

// The header every property list starts with (XML declaration, Apple's document type, <plist>).
extern const std::string_view kPlistHeader;

// The workflow's shell command: for every selected file, a new background helper process with
// "--shell", the intent and the file.
std::string quickActionCommand(const std::filesystem::path& bundle, std::string_view intent);

// "Info.plist" of one Quick Action.
std::string quickActionInfoPlist(std::string_view title);

// "document.wflow": the embedded Automator template with the command (escaped) in its one slot.
std::string quickActionWorkflow(std::string_view command);

// Writes the three workflows in table order; the first failure stops and is returned.
platform::Status writeQuickActions(const std::filesystem::path& servicesDir, const std::filesystem::path& bundle);

// Removes the three workflow folders (missing ones are fine); all are tried.
platform::Status removeQuickActions(const std::filesystem::path& servicesDir);

} // namespace tarvikvx::desktop
