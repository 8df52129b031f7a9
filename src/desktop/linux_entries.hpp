#pragma once

// The file-manager entries of freedesktop.org desktops, kept under $XDG_DATA_HOME: a shared-mime-info
// package that declares KVX files, one hidden desktop entry per intent (the "Open With" choices of
// Nautilus, Nemo, Thunar, Dolphin …) and a Dolphin service menu with the three actions. Every file
// carries a marker line; a file without it is someone else's and is never overwritten or removed.

#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/tools.hpp"
#include "platform/error.hpp"

namespace tarvikvx::desktop {

// The MIME type of KVX files, of the product's own (not registered, hence "x-").
inline constexpr std::string_view kKvxMimeType = "application/x-tarvikvx-kvx";

// The line (or, in XML, comment text) that marks a file as written by the helper.
inline constexpr std::string_view kOwnerMarker = "X-TarviKvx-Helper=true";

struct LinuxPlaces {
    std::filesystem::path applications; // desktop entries
    std::filesystem::path mimeDatabase; // the user's shared-mime-info database
    std::filesystem::path serviceMenus; // Dolphin
    std::filesystem::path autostart;    // the user's autostart folder
    std::filesystem::path mimeApps;     // the user's mimeapps.list (default applications)
};

// The places of the current user (core/paths).
LinuxPlaces userLinuxPlaces();

// File names, one a line of each place.
std::string desktopEntryFileName(std::string_view intent);
inline constexpr std::string_view kMimePackageFileName = "tarvikvx-kvx.xml";
inline constexpr std::string_view kServiceMenuFileName = "tarvikvx-helper.desktop";
inline constexpr std::string_view kAutostartFileName = "tarvikvx-helper.desktop";

// The Exec value that starts `program` in shell mode with the intent and the file (%f).
std::string shellExecLine(const std::filesystem::path& program, std::string_view intent);

std::string mimePackageText();
std::string desktopEntryText(const std::filesystem::path& program, std::string_view intent);
std::string serviceMenuText(const std::filesystem::path& program);

// The icon names of KVX files in the icon theme: the package's own document icon, and the generic
// document icon of every theme for desktops without it.
inline constexpr std::string_view kKvxIconName = "application-x-tarvikvx-kvx";
inline constexpr std::string_view kKvxGenericIconName = "x-office-document";

// mimeapps.list text with `type=entry` in its [Default Applications] group (set), or with that
// exact line taken out (clear). A default the user chose for the type is kept; every other line and
// group stays as it was.
std::string withDefaultApplication(std::string_view mimeApps, std::string_view type, std::string_view entry);
std::string withoutDefaultApplication(std::string_view mimeApps, std::string_view type, std::string_view entry);

// Every file the entries consist of, in the order they are written.
std::vector<std::filesystem::path> linuxEntryFiles(const LinuxPlaces& places);

// Writes the MIME package, refreshes the MIME database, writes the three desktop entries and the
// service menu, refreshes the desktop-entry cache (each refresh only when its tool exists), and makes
// "open" the default application for KVX files unless the user chose one: without an explicit
// default, desktops take the entry last picked in "Open With" as the new double-click action. All
// steps run; the combined error is returned.
platform::Status writeLinuxShellMenu(const Tools& tools, const LinuxPlaces& places,
                                     const std::filesystem::path& program);

// Removes exactly the files above that carry the marker, the default set above (if still ours), and
// refreshes both caches.
platform::Status removeLinuxShellMenu(const Tools& tools, const LinuxPlaces& places);

// Removes the user's autostart entry when the helper wrote it (it carries the marker).
platform::Status removeAutostartEntry(const LinuxPlaces& places);

// Whether the file at path carries the marker (false when it cannot be read).
bool writtenByHelper(const std::filesystem::path& path);

} // namespace tarvikvx::desktop
