/*
 * Reads the trust data from a directory into memory: the deposit file whole, then the visible
 * entries of each extra folder in name order. Each entry's name is prefixed with its folder, so
 * error texts show where it came from. Every read goes through readFile, and the result is the
 * first failure in order: deposit, then extra roots, then extra intermediates.
 */
#include "trustroots/folder.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

#include <fmt/format.h>

namespace tarvikvx::trustroots {

namespace fs = std::filesystem;
using platform::Error;
using platform::Result;

namespace {

// An empty file gives an empty vector. An open failure is reported with strerror(errno). A failure
// during the read is caught by bad(), since reaching end of file only sets eof and fail.
Result<std::vector<unsigned char>> readFile(const fs::path& path, const std::string& name)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return platform::fail(fmt::format("trustroots: read {}: {}", name, std::strerror(errno)));
    std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad())
        return platform::fail(fmt::format("trustroots: read {}: read failed", name));
    return bytes;
}

Result<std::vector<TrustFile>> readExtraFolder(const fs::path& root, const std::string& folder)
{
    std::vector<TrustFile> files;
    const fs::path dir = root / folder;
    std::error_code ec;
    // exists gives false both when the folder is missing and when the check itself errs; either
    // way the folder counts as empty.
    if (!fs::exists(dir, ec))
        return files;
    std::vector<std::string> names;
    // The loop stops at the first listing error, and the check below then fails the whole folder
    // rather than returning fewer files.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.starts_with("."))
            names.push_back(name);
    }
    if (ec)
        return platform::fail(fmt::format("trustroots: read {}: {}", folder, ec.message()));
    // The names are sorted by byte value, so the file order, and which bad file an error names
    // first, is the same on every filesystem.
    std::ranges::sort(names);
    for (const std::string& name : names) {
        const std::string shown = folder + "/" + name;
        auto bytes = readFile(dir / name, shown);
        if (!bytes)
            return std::unexpected(bytes.error());
        files.push_back({shown, std::move(*bytes)});
    }
    return files;
}

} // namespace

Result<TrustData> ReadTrustFolder(const fs::path& dir)
{
    TrustData data;
    data.deposit = TRY(readFile(dir / "SertifikaDeposu.xml", "SertifikaDeposu.xml"));
    data.extraRoots = TRY(readExtraFolder(dir, "extra_roots"));
    data.extraIntermediates = TRY(readExtraFolder(dir, "extra_intermediates"));
    return data;
}

} // namespace tarvikvx::trustroots
