/*
 * Turns the fixed vendor catalogue into candidate module paths. For each entry, in catalogue
 * order, and for each OS key in the folder map, the platform file name is joined onto every common
 * folder, then onto any extra folders listed for that vendor and OS. currentOSKey picks which list
 * applies to the running build. isCatalogueVendorID separates catalogue IDs from others by a
 * linear search.
 */
#include "card/pkcs11_vendor.hpp"

#include <array>

namespace tarvikvx {

namespace {

struct CatalogueEntry {
    std::string_view id;
    std::string_view name;
    std::string_view base; // module base name, case as installed
};

// The order matters: a file claimed by an earlier vendor is not offered to a later one.
constexpr std::array<CatalogueEntry, 6> kCatalogue{{
    {"akis", "AKİS", "akisp11"},
    {"safesign", "SafeSign (Athena)", "aetpkss1"},
    {"etoken", "SafeNet eToken", "eTPKCS11"},
    {"siemens", "Siemens CardOS", "siecap11"},
    {"gemalto", "Gemalto", "gclib"},
    {"cardos", "Atos CardOS", "cmp11"},
}};

// Example: base "gclib" gives "libgclib.dylib" on "darwin", "gclib.dll" on "windows", and
// "libgclib.so" for every other key, including unknown ones.
std::string fileName(std::string_view os, std::string_view base)
{
    if (os == "darwin")
        return "lib" + std::string(base) + ".dylib";
    if (os == "windows")
        return std::string(base) + ".dll";
    return "lib" + std::string(base) + ".so";
}

std::string joinFolder(std::string_view folder, std::string_view os, const std::string& file)
{
    std::string out(folder);
    // A separator is added only when the folder does not already end in one, so "/usr/lib/" and
    // "/usr/lib" both give "/usr/lib/libx.so"; an empty folder yields the bare file name.
    const char sep = os == "windows" ? '\\' : '/';
    if (!out.empty() && out.back() != sep)
        out.push_back(sep);
    return out + file;
}

} // namespace

VendorFolders VendorFolders::standard()
{
    VendorFolders f;
    f.byOS["darwin"] = {"/usr/local/lib", "/opt/homebrew/lib"};
    f.byOS["linux"] = {"/usr/lib/pkcs11", "/usr/lib", "/usr/lib64", "/usr/lib/x86_64-linux-gnu", "/usr/local/lib"};
    f.byOS["windows"] = {"C:\\Windows\\System32", "C:\\Windows\\SysWOW64"};
    f.extra["akis"]["darwin"] = {"/Library/Akis"};
    return f;
}

std::vector<Vendor> vendorCatalogue(const VendorFolders& folders)
{
    std::vector<Vendor> out;
    out.reserve(kCatalogue.size());
    for (const CatalogueEntry& e : kCatalogue) {
        Vendor v{std::string(e.name), std::string(e.id), {}};
        // byOS is a std::map, so OS keys are visited in sorted order, and each key's list holds
        // the common folders first and the extras after them.
        for (const auto& [os, dirs] : folders.byOS) {
            const std::string file = fileName(os, e.base);
            auto& paths = v.LibraryPaths[os];
            for (const std::string& d : dirs)
                paths.push_back(joinFolder(d, os, file));
            if (auto vit = folders.extra.find(e.id); vit != folders.extra.end()) {
                if (auto oit = vit->second.find(os); oit != vit->second.end()) {
                    for (const std::string& d : oit->second)
                        paths.push_back(joinFolder(d, os, file));
                }
            }
        }
        out.push_back(std::move(v));
    }
    return out;
}

std::string_view currentOSKey()
{
#if defined(__APPLE__)
    return "darwin";
#elif defined(_WIN32)
    return "windows";
#else
    return "linux";
#endif
}

bool isCatalogueVendorID(std::string_view id)
{
    for (const CatalogueEntry& e : kCatalogue) {
        if (e.id == id)
            return true;
    }
    return false;
}

} // namespace tarvikvx
