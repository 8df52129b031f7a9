#pragma once

// The built-in catalogue of card vendors and where their driver modules are installed.

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tarvikvx {

struct Vendor {
    std::string Name; // display name
    std::string ID;   // stable identifier used in the API, events and telemetry
    // Operating-system key ("darwin", "linux", "windows") to candidate module files in the order tried.
    // Empty for vendors made from a configured or discovered path.
    std::map<std::string, std::vector<std::string>, std::less<>> LibraryPaths;
};

// The folders that hold vendor modules, per operating-system key. Production uses standard(); tests
// point them into a temporary tree.
struct VendorFolders {
    std::map<std::string, std::vector<std::string>, std::less<>> byOS;
    // Extra folders tried after the common ones, per vendor ID and OS ("akis" on "darwin").
    std::map<std::string, std::map<std::string, std::vector<std::string>, std::less<>>, std::less<>> extra;

    static VendorFolders standard();
};

// The six catalogue vendors in their fixed order, with candidate paths under `folders`.
std::vector<Vendor> vendorCatalogue(const VendorFolders& folders = VendorFolders::standard());

// The key of the operating system the helper runs on.
std::string_view currentOSKey();

// True for catalogue vendor IDs.
bool isCatalogueVendorID(std::string_view id);

} // namespace tarvikvx
