/*
 * Finds PKCS #11 driver libraries on disk and loads them into a ReaderAggregator. loadDrivers
 * starts from the configured paths and appends modules that p11-kit .module files announce in the
 * standard folders. The vendor catalogue's per-OS library paths, then those combined paths, are
 * checked against the disk, keeping one entry per resolved file. Each detected driver is loaded,
 * bound to the aggregator and asked for its readers. A driver that fails to load is logged and
 * skipped rather than ending the run. The remaining helpers clean paths lexically and resolve
 * relative p11-kit module names.
 */
#include "card/pkcs11_discovery.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <set>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "build_settings.hpp"
#include "card/pkcs11_library.hpp"
#include "card/reader_aggregator.hpp"
#include "platform/bytes.hpp"
#include "smartlog/logger.hpp"

namespace tarvikvx {

namespace {

constexpr std::string_view kCategory = "pkcs11";
// A line of 64 KiB or more ends the scan of that .module file, including any module: line that
// comes after it.
constexpr std::size_t kMaxModuleFileLine = 64 * platform::KiB;
// Substrings of a module's lowercased file name that mark it as not being a card driver. For
// example, "p11-kit-trust.so" contains "trust".
constexpr std::string_view kNonCardModuleHints[] = {"trust", "gnome", "keyring", "ssh"};

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trimSpace(std::string_view s)
{
    while (!s.empty() && isSpace(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && isSpace(s.back()))
        s.remove_suffix(1);
    return s;
}

// Trailing slashes are dropped first, so "a/b/" gives "b" and "x.so" gives itself. A lone "/"
// gives an empty name.
std::string_view baseName(std::string_view path)
{
    while (path.size() > 1 && path.back() == '/')
        path.remove_suffix(1);
    const auto slash = path.find_last_of('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Exists and can be inspected; a failing status query counts as absent.
bool exists(const std::string& path)
{
    std::error_code ec;
    const auto st = std::filesystem::status(path, ec);
    return !ec && std::filesystem::exists(st);
}

// What makes two module paths the same driver: the file they resolve to (links followed), so a
// module announced under one name and configured under another is loaded once. A path that cannot
// be resolved keeps its lexical form.
std::string moduleIdentity(const std::string& path)
{
    std::error_code ec;
    std::filesystem::path resolved = std::filesystem::canonical(path, ec);
    // canonical fails for a path that does not exist, among other cases. cleanPath then still
    // merges lexical spellings, so "/usr/lib/../lib/x.so" becomes "/usr/lib/x.so".
    if (ec)
        return cleanPath(path);
    return resolved.string();
}

} // namespace

// An unset HOME becomes empty, and defaultP11KitModuleFolders then skips the user folder.
DiscoveryFolders DiscoveryFolders::standard()
{
    const std::string_view os = currentOSKey();
    const char* home = std::getenv("HOME");
    // Relative module names are a Linux packaging habit; elsewhere they stay as written.
    std::string moduleDir = os == "linux" ? std::string(build::kP11KitModulePath) : std::string();
    return DiscoveryFolders{VendorFolders::standard(), defaultP11KitModuleFolders(os, home ? home : ""),
                            std::move(moduleDir), std::string(os)};
}

// Folder order sets the order of discovery, and with it which announcement of a module is kept
// first.
std::vector<std::string> defaultP11KitModuleFolders(std::string_view osKey, std::string_view home)
{
    std::vector<std::string> folders{"/opt/homebrew/share/p11-kit/modules", "/usr/local/share/p11-kit/modules",
                                     "/etc/pkcs11/modules"};
    if (osKey == "linux") {
        // Where the distribution's card-driver packages and the user announce their modules to p11-kit.
        folders.emplace_back("/usr/share/p11-kit/modules");
        // Only an absolute HOME is used; "/home/u" adds "/home/u/.config/pkcs11/modules".
        if (!home.empty() && home.front() == '/')
            folders.push_back(cleanPath(std::string(home) + "/.config/pkcs11/modules"));
    }
    return folders;
}

// "x.so" with moduleDir "/usr/lib/pkcs11" gives "/usr/lib/pkcs11/x.so". Empty or absolute values,
// and any value when moduleDir is empty, come back unchanged.
std::string resolveP11KitModulePath(std::string_view value, std::string_view moduleDir)
{
    if (value.empty() || value.front() == '/' || moduleDir.empty())
        return std::string(value);
    std::string out(moduleDir);
    if (out.back() != '/')
        out.push_back('/');
    return out.append(value);
}

// Works lexically, without touching the file system. It collapses repeated slashes, drops ".", and
// lets ".." remove the element before it. A leading ".." stays in a relative path, so
// "../a/./b//.." gives "../a", but is dropped at the root, so "/../a" gives "/a". An empty result
// becomes ".".
std::string cleanPath(std::string_view path)
{
    if (path.empty())
        return ".";
    const bool rooted = path.front() == '/';
    std::vector<std::string_view> parts;
    std::size_t i = 0;
    while (i < path.size()) {
        while (i < path.size() && path[i] == '/')
            ++i;
        std::size_t j = i;
        while (j < path.size() && path[j] != '/')
            ++j;
        const std::string_view elem = path.substr(i, j - i);
        i = j;
        if (elem.empty() || elem == ".")
            continue;
        if (elem == "..") {
            // Checking for ".." keeps "../.." from cancelling itself out.
            if (!parts.empty() && parts.back() != "..")
                parts.pop_back();
            else if (!rooted)
                parts.push_back(elem);
            continue;
        }
        parts.push_back(elem);
    }
    std::string out = rooted ? "/" : "";
    for (std::size_t k = 0; k < parts.size(); ++k) {
        if (k > 0)
            out.push_back('/');
        out.append(parts[k]);
    }
    return out.empty() ? "." : out;
}

// Returns the trimmed value of the first "module:" line, or empty when the file cannot be opened,
// has no such line, or hits an over-long line first. The key must open the trimmed line exactly,
// so "Module:" and "module :" are not recognized.
std::string readP11KitModulePath(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return {};
    std::string line;
    while (std::getline(in, line)) {
        if (line.size() > kMaxModuleFileLine - 1)
            break;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        const std::string_view t = trimSpace(line);
        if (t.starts_with("module:"))
            return std::string(trimSpace(t.substr(7)));
    }
    return {};
}

// Matches on the file name only, so a folder called "ssh" higher up the path does not count.
bool isNonCardModule(std::string_view path)
{
    std::string name(baseName(path));
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return std::any_of(std::begin(kNonCardModuleHints), std::end(kNonCardModuleHints),
                       [&](std::string_view hint) { return name.find(hint) != std::string::npos; });
}

// Folders are read in the order given and each folder's entries are sorted by name, so the result
// is stable. Directories are skipped, but symlinks to them are kept because symlink_status does
// not follow links. Duplicates are removed by resolved string here; the same file under two names
// is merged later, by DetectAvailableVendors.
std::vector<std::string> DiscoverP11KitModules(const std::vector<std::string>& folders, std::string_view moduleDir)
{
    std::vector<std::string> kept;
    std::set<std::string, std::less<>> seen;
    for (const std::string& folder : folders) {
        std::error_code ec;
        std::filesystem::directory_iterator it(folder, ec);
        // A missing or unreadable folder is skipped silently.
        if (ec)
            continue;
        std::vector<std::string> names;
        for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
            // An error partway through the listing keeps the names already gathered.
            if (ec)
                break;
            std::error_code sec;
            const auto type = it->symlink_status(sec).type();
            if (sec || type == std::filesystem::file_type::directory)
                continue;
            names.push_back(it->path().filename().string());
        }
        std::sort(names.begin(), names.end());
        for (const std::string& name : names) {
            if (!name.ends_with(".module"))
                continue;
            std::string modulePath =
                resolveP11KitModulePath(readP11KitModulePath(std::filesystem::path(folder) / name), moduleDir);
            // A .module file without a module: line gives an empty path and is skipped.
            if (modulePath.empty() || seen.contains(modulePath) || isNonCardModule(modulePath))
                continue;
            seen.insert(modulePath);
            kept.push_back(std::move(modulePath));
        }
    }
    return kept;
}

// The name is "Özel: " followed by the file name, and the id is "custom-" followed by the path's
// index in the list, for example "custom-2". No library paths are set.
Vendor customVendor(std::string_view path, std::size_t position)
{
    return Vendor{"Özel: " + std::string(baseName(path)), fmt::format("custom-{}", position), {}};
}

// Catalogue vendors come first and win over custom paths that point at the same file. Each vendor
// takes only its first candidate for osKey that exists and is not yet claimed. After that, every
// remaining path that exists becomes a custom vendor, and a symlink and its target claim a single
// slot.
std::vector<DetectedVendor> DetectAvailableVendors(const std::vector<Vendor>& catalogue,
                                                   const std::vector<std::string>& paths, std::string_view osKey)
{
    std::vector<DetectedVendor> out;
    std::set<std::string, std::less<>> claimed;

    for (const Vendor& v : catalogue) {
        const auto candidates = v.LibraryPaths.find(osKey);
        if (candidates == v.LibraryPaths.end())
            continue;
        for (const std::string& candidate : candidates->second) {
            if (!exists(candidate))
                continue;
            std::string key = moduleIdentity(candidate);
            if (claimed.contains(key))
                continue;
            claimed.insert(std::move(key));
            out.push_back(DetectedVendor{v, candidate});
            break;
        }
    }

    for (std::size_t i = 0; i < paths.size(); ++i) {
        const std::string& p = paths[i];
        if (p.empty() || !exists(p))
            continue;
        std::string key = moduleIdentity(p);
        if (claimed.contains(key))
            continue;
        claimed.insert(std::move(key));
        out.push_back(DetectedVendor{customVendor(p, i), p});
    }
    return out;
}

std::shared_ptr<ReaderAggregator> loadDrivers(const std::vector<std::string>& configuredPaths,
                                              const CertWarningTrackerFactory& makeTracker,
                                              const DiscoveryFolders& folders)
{
    auto& log = smartlog::logger();

    // Configured paths come before discovered ones, so they get the lower custom indexes.
    std::vector<std::string> combined = configuredPaths;
    for (std::string& p : DiscoverP11KitModules(folders.p11KitModuleFolders, folders.p11KitModuleDir))
        combined.push_back(std::move(p));
    const std::vector<Vendor> catalogue = vendorCatalogue(folders.vendors);
    const std::vector<DetectedVendor> detected = DetectAvailableVendors(catalogue, combined, folders.osKey);

    log.Info(kCategory,
             fmt::format("{} vendor taranıyor, {} sürücü diskte bulundu", catalogue.size(), detected.size()));
    for (const DetectedVendor& d : detected)
        log.Debug(kCategory, fmt::format("{} sürücüsü algılandı", d.Vendor.Name), "path=" + d.LibraryPath);

    // A tracker is made only when a factory is given; otherwise the aggregator receives nullptr.
    auto agg = std::make_shared<ReaderAggregator>(makeTracker ? makeTracker() : nullptr);

    for (const DetectedVendor& d : detected) {
        auto lib = NewPkcs11Library(d.LibraryPath);
        if (!lib) {
            log.Warning(kCategory, fmt::format("{} sürücüsü yüklenemedi", d.Vendor.Name),
                        "path=" + d.LibraryPath + " err=" + lib.error().text());
            continue;
        }
        log.Info(kCategory, fmt::format("{} sürücüsü yüklendi", d.Vendor.Name), "path=" + d.LibraryPath);
        // The binding is added before readers are queried, so a driver whose reader listing fails
        // stays in the aggregator.
        agg->addBinding(d.Vendor, *lib);
        auto readers = (*lib)->ListReadersWithTokens();
        if (!readers) {
            log.Warning(kCategory, fmt::format("{} okuyucu sorgulanamadı", d.Vendor.Name), readers.error().text());
        } else if (!readers->empty()) {
            log.Info(kCategory, fmt::format("{}: {} kart algılandı", d.Vendor.Name, readers->size()));
        }
    }

    log.Info(kCategory, fmt::format("Toplam aktif sürücü: {}", agg->vendorCount()));
    return agg;
}

} // namespace tarvikvx
