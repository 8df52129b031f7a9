#pragma once

// A small PNG reader for the icon tests: checks the signature and every chunk CRC, inflates the
// image data with zlib and undoes the row filters. 8-bit RGBA, non-interlaced only.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tarvikvx::testing {

struct PngImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    int bitDepth = 0;
    int colourType = 0;
    std::vector<std::uint8_t> rgba; // width * height * 4, rows top to bottom

    std::array<std::uint8_t, 4> at(std::uint32_t x, std::uint32_t y) const
    {
        const std::size_t i = (static_cast<std::size_t>(y) * width + x) * 4;
        return {rgba[i], rgba[i + 1], rgba[i + 2], rgba[i + 3]};
    }
};

// The decoded image, or the reason it could not be read.
struct PngResult {
    std::optional<PngImage> image;
    std::string error;
};

PngResult readPng(std::span<const unsigned char> bytes);

} // namespace tarvikvx::testing
