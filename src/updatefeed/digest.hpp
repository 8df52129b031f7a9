#pragma once

// SHA-256 as 64 lower-case hexadecimal digits, of bytes in memory, of a stream fed piece by piece
// (a download being written), or of a file read in pieces (an installer is never held whole).

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace tarvikvx::updatefeed {

class Sha256Stream {
public:
    Sha256Stream();
    ~Sha256Stream();
    Sha256Stream(Sha256Stream&&) noexcept;
    Sha256Stream& operator=(Sha256Stream&&) noexcept;

    void update(std::string_view bytes);
    // The digest of everything fed so far; the stream then starts over.
    std::string finishHex();

private:
    struct State;
    std::unique_ptr<State> state_;
};

std::string Sha256Hex(std::string_view bytes);

// The file read in pieces; open and read failures are returned.
platform::Result<std::string> FileSha256Hex(const std::filesystem::path& path);

} // namespace tarvikvx::updatefeed
