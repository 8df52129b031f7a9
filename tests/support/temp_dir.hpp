#pragma once

// A fresh, private temporary folder removed with everything in it when the object goes away, and
// reading back what a test or the code under test wrote.

#include <filesystem>
#include <string>

namespace tarvikvx::testsupport {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    TempDir(TempDir&& other) noexcept;
    TempDir& operator=(TempDir&& other) noexcept;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// The whole file as bytes; empty when it is absent or cannot be read.
std::string readText(const std::filesystem::path& path);

} // namespace tarvikvx::testsupport
