// p11-kit module files are read from folders that other packages (and, under $HOME, the user's
// programs) write. Any bytes must give a module path or nothing, without faults.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "card/pkcs11_discovery.hpp"

namespace {

std::filesystem::path& folder()
{
    static std::filesystem::path f = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "tarvikvx-fuzz-p11-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            std::abort();
        std::atexit([] { std::filesystem::remove_all(folder()); });
        return std::filesystem::path(pattern);
    }();
    return f;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::filesystem::path file = folder() / "fuzz.module";
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    const std::string path = tarvikvx::readP11KitModulePath(file);
    // A path never carries the line break that ended it.
    if (path.find('\n') != std::string::npos)
        std::abort();
    const auto modules = tarvikvx::DiscoverP11KitModules({folder().string()});
    if (modules.size() > 1)
        std::abort();
    for (const auto& m : modules) {
        (void)tarvikvx::isNonCardModule(m);
        (void)tarvikvx::cleanPath(m);
    }
    (void)tarvikvx::cleanPath(path);
    return 0;
}
