/*
 * Decodes a PNG in memory for the tray tests. It checks the 8-byte signature, then walks the
 * chunks, verifying each CRC with zlib. On the way it records the IHDR fields, joins every IDAT
 * payload and stops at IEND. Only 8-bit RGBA images are decoded further: the joined data must
 * inflate to exactly one filter byte plus width×4 bytes per row. The five PNG row filters are then
 * undone, top row first, into PngImage::rgba. Each failure returns a reason in PngResult; most
 * failures carry no image.
 */
#include "tray/png_reader.hpp"

#include <cstdlib>
#include <cstring>

#include <zlib.h>

namespace tarvikvx::testing {

namespace {

std::uint32_t be32(const unsigned char* p)
{
    // Reads the four bytes at p as a big-endian unsigned value, the byte order PNG uses for
    // lengths, CRCs and dimensions.
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

PngResult failure(std::string why) { return {std::nullopt, std::move(why)}; }

// Picks whichever of left, up or upper-left is closest to a+b-c, preferring a on ties, then b. For
// example, a=10, b=20, c=15 gives p=15, pa=5, pb=5, pc=0, so c is returned.
std::uint8_t paeth(int a, int b, int c)
{
    const int p = a + b - c;
    const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    if (pa <= pb && pa <= pc)
        return static_cast<std::uint8_t>(a);
    return static_cast<std::uint8_t>(pb <= pc ? b : c);
}

} // namespace

PngResult readPng(std::span<const unsigned char> bytes)
{
    // The bytes are given as numbers and letters so that the CR, LF and 0x1a bytes are exact.
    static constexpr unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    if (bytes.size() < 8 || std::memcmp(bytes.data(), kSignature, 8) != 0)
        return failure("no PNG signature");

    PngImage img;
    std::vector<unsigned char> idat;
    bool sawHeader = false, sawEnd = false;
    std::size_t pos = 8;
    // Each chunk needs at least 12 bytes: length, type and CRC. Bytes after IEND are never read.
    while (pos + 12 <= bytes.size() && !sawEnd) {
        const std::uint32_t len = be32(&bytes[pos]);
        // Rejects a length that would run past the buffer before any data or CRC byte is touched.
        if (pos + 12 + len > bytes.size())
            return failure("truncated chunk");
        const unsigned char* type = &bytes[pos + 4];
        const unsigned char* data = type + 4;
        // The CRC covers the type and data but not the length field, and is stored big-endian
        // right after the data.
        const uLong crc = crc32(0L, type, 4 + len);
        if (crc != be32(data + len))
            return failure("chunk CRC mismatch");
        // Chunk types other than the three handled below are checked for CRC and then skipped.
        const std::string kind(reinterpret_cast<const char*>(type), 4);
        if (kind == "IHDR") {
            if (len != 13)
                return failure("bad IHDR");
            img.width = be32(data);
            img.height = be32(data + 4);
            img.bitDepth = data[8];
            img.colourType = data[9];
            // Only method 0 is accepted for each: zlib deflate, adaptive per-row filtering and no
            // interlacing.
            if (data[10] != 0 || data[11] != 0 || data[12] != 0)
                return failure("unsupported compression, filter or interlace method");
            sawHeader = true;
        } else if (kind == "IDAT") {
            idat.insert(idat.end(), data, data + len);
        } else if (kind == "IEND") {
            sawEnd = true;
        }
        pos += 12 + len;
    }
    if (!sawHeader || !sawEnd)
        return failure("missing IHDR or IEND");
    // Here the header fields are filled in but rgba stays empty, and an error is set as well.
    if (img.bitDepth != 8 || img.colourType != 6)
        return {img, "not 8-bit RGBA"};

    // For a 64-pixel-wide image the stride is 256 bytes. Each raw row is 257 bytes with its filter
    // byte, so 64 rows need 16448 bytes.
    const std::size_t stride = static_cast<std::size_t>(img.width) * 4;
    std::vector<unsigned char> raw((stride + 1) * img.height);
    uLongf rawLen = raw.size();
    // Requires the exact inflated size. Data that inflates shorter, or would not fit the buffer,
    // is rejected rather than half-decoded.
    if (uncompress(raw.data(), &rawLen, idat.data(), idat.size()) != Z_OK || rawLen != raw.size())
        return failure("image data does not inflate to the expected size");

    img.rgba.assign(stride * img.height, 0);
    for (std::uint32_t y = 0; y < img.height; ++y) {
        const unsigned char filter = raw[y * (stride + 1)];
        const unsigned char* in = &raw[y * (stride + 1) + 1];
        std::uint8_t* out = &img.rgba[y * stride];
        // Filters predict from the already reconstructed row above, so rows must be undone top to
        // bottom. The first row has no row above and uses zeros.
        const std::uint8_t* up = y > 0 ? &img.rgba[(y - 1) * stride] : nullptr;
        for (std::size_t i = 0; i < stride; ++i) {
            // Neighbours are taken 4 bytes back, the same channel of the previous pixel. They are
            // 0 for the first pixel of a row.
            const int a = i >= 4 ? out[i - 4] : 0;
            const int b = up ? up[i] : 0;
            const int c = (up && i >= 4) ? up[i - 4] : 0;
            int predicted = 0;
            switch (filter) {
            case 0:
                predicted = 0;
                break;
            case 1:
                predicted = a;
                break;
            case 2:
                predicted = b;
                break;
            case 3:
                // Integer division floors the mean, as the PNG average filter requires.
                predicted = (a + b) / 2;
                break;
            case 4:
                predicted = paeth(a, b, c);
                break;
            default:
                return failure("unknown row filter");
            }
            // The sum wraps modulo 256 through the cast. For example, raw 10 with prediction 250
            // gives 260, stored as 4.
            out[i] = static_cast<std::uint8_t>(in[i] + predicted);
        }
    }
    return {std::move(img), {}};
}

} // namespace tarvikvx::testing
