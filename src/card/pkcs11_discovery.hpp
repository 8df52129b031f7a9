#pragma once

// Finding the card-driver modules on disk and loading them at server start.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "card/pkcs11_vendor.hpp"

namespace tarvikvx {

class ReaderAggregator;
class CertWarningTracker;

struct DetectedVendor {
    tarvikvx::Vendor Vendor;
    std::string LibraryPath;
};

// Where discovery looks. standard() is what the helper uses; tests lay out a fake tree.
struct DiscoveryFolders {
    VendorFolders vendors;
    std::vector<std::string> p11KitModuleFolders;
    // The folder against which a relative "module:" name is resolved, as p11-kit itself does; empty:
    // names are taken as written.
    std::string p11KitModuleDir;
    std::string osKey;

    static DiscoveryFolders standard();
};

// The folders holding p11-kit module files, in the order searched: the macOS and common ones, and on
// Linux then the distribution's system folder and the user's own (under `home`).
std::vector<std::string> defaultP11KitModuleFolders(std::string_view osKey = currentOSKey(),
                                                    std::string_view home = {});

// A module file's "module:" value as a path: an absolute one as written, a relative one inside
// `moduleDir` (when there is one).
std::string resolveP11KitModulePath(std::string_view value, std::string_view moduleDir);

// Card-module paths announced by the p11-kit module files in `folders`, in order found, each once.
std::vector<std::string> DiscoverP11KitModules(const std::vector<std::string>& folders = defaultP11KitModuleFolders(),
                                               std::string_view moduleDir = {});

// The "module:" value of one p11-kit module file, or "".
std::string readP11KitModulePath(const std::filesystem::path& file);

// True for modules that are not card drivers (trust stores, keyrings, ssh agents).
bool isNonCardModule(std::string_view path);

// Lexical cleaning as used for claiming: redundant separators, "." and ".." removed; no links resolved.
std::string cleanPath(std::string_view path);

// Catalogue vendors first (first existing, unclaimed candidate each), then one custom vendor per
// existing, unclaimed entry of `paths`, with ID "custom-<position>".
std::vector<DetectedVendor> DetectAvailableVendors(const std::vector<Vendor>& catalogue,
                                                   const std::vector<std::string>& paths,
                                                   std::string_view osKey = currentOSKey());

// The custom vendor for the path at `position` of the combined path list.
Vendor customVendor(std::string_view path, std::size_t position);

using CertWarningTrackerFactory = std::function<std::shared_ptr<CertWarningTracker>()>;

// The driver-loading steps of server start: detection over the configured paths followed by the
// p11-kit modules, the log lines, loading every detected module, and an aggregator holding the
// loaded ones in detection order. `makeTracker` may be empty (no expiry warnings).
std::shared_ptr<ReaderAggregator> loadDrivers(const std::vector<std::string>& configuredPaths,
                                              const CertWarningTrackerFactory& makeTracker = {},
                                              const DiscoveryFolders& folders = DiscoveryFolders::standard());

} // namespace tarvikvx
