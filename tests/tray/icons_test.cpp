/*
 * Checks the three embedded tray images by decoding them with the test PNG reader. Each must be a
 * 64×64 PNG with 8-bit depth and colour type 6 (RGBA). The warning and error images must match the
 * active image pixel for pixel outside a disc around the lower-right badge, and must hold a
 * coloured dot inside it. PickIconForState must hand back the very same byte buffers, and must
 * fall back to the active image for unknown levels. A last test shows that one flipped header byte
 * makes the reader fail.
 */
#include <cmath>

#include <gtest/gtest.h>

#include "tray/icons.hpp"
#include "tray/png_reader.hpp"

namespace tarvikvx::tray {
namespace {

using ui::StatusLevel;

using tarvikvx::testing::PngImage;
using tarvikvx::testing::readPng;

// Uses EXPECT rather than ASSERT so it can be called inside expressions. On failure it returns an
// empty PngImage (width 0, no pixels), so callers must check the size before calling at().
PngImage decode(ImageBytes bytes)
{
    auto result = readPng(bytes);
    EXPECT_TRUE(result.image) << result.error;
    EXPECT_EQ(result.error, "");
    return result.image.value_or(PngImage{});
}

// The badge sits at the lower right; everything farther than this from its centre is the logo mark.
constexpr double kBadgeX = 51.5, kBadgeY = 51.5, kBadgeReach = 13.0;

bool isOrange(std::array<std::uint8_t, 4> p)
{
    // Orange needs green above 100 and red needs green below 80, so no pixel can count as both.
    // Both require full opacity, so a blended edge pixel counts as neither.
    return p[0] > 220 && p[1] > 100 && p[1] < 180 && p[2] < 60 && p[3] == 255;
}
bool isRed(std::array<std::uint8_t, 4> p) { return p[0] > 190 && p[1] < 80 && p[2] < 80 && p[3] == 255; }

TEST(TrayIcons, AreSixtyFourSquareRgbaPngs)
{
    // ImageBytes is compared and iterated like a view over the embedded data, so the loop copies
    // only the view.
    for (const ImageBytes bytes : {TrayActivePNG(), TrayWarningPNG(), TrayErrorPNG()}) {
        ASSERT_FALSE(bytes.empty());
        const PngImage img = decode(bytes);
        EXPECT_EQ(img.width, 64u);
        EXPECT_EQ(img.height, 64u);
        EXPECT_EQ(img.bitDepth, 8);
        EXPECT_EQ(img.colourType, 6);
    }
}

TEST(TrayIcons, WarningAndErrorAddAColouredDotAtTheLowerRightOnly)
{
    const PngImage active = decode(TrayActivePNG());
    const PngImage warning = decode(TrayWarningPNG());
    const PngImage error = decode(TrayErrorPNG());
    // These size checks guard every at() call below, which indexes rgba without bounds checks.
    ASSERT_EQ(active.rgba.size(), 64u * 64u * 4u);
    ASSERT_EQ(warning.rgba.size(), active.rgba.size());
    ASSERT_EQ(error.rgba.size(), active.rgba.size());

    // The mark itself is drawn: its centre is opaque.
    EXPECT_EQ(active.at(32, 32)[3], 255);

    // Pixel (51,51) has its centre at (51.5,51.5), exactly on the badge centre, so it lies at
    // distance 0.
    const auto centre = [](const PngImage& img) { return img.at(51, 51); };
    EXPECT_TRUE(isOrange(centre(warning)));
    EXPECT_TRUE(isRed(centre(error)));
    EXPECT_FALSE(isOrange(centre(active)));
    EXPECT_FALSE(isRed(centre(active)));

    int orange = 0, red = 0;
    for (std::uint32_t y = 0; y < 64; ++y) {
        for (std::uint32_t x = 0; x < 64; ++x) {
            // Distances are measured from pixel centres. For example, pixel (63,63) is
            // hypot(12,12) ≈ 16.97 away, beyond 13, so it must equal the active image. Pixel
            // (38,51) is exactly 13 away, so it is not compared.
            const double d = std::hypot(x + 0.5 - kBadgeX, y + 0.5 - kBadgeY);
            orange += isOrange(warning.at(x, y));
            red += isRed(error.at(x, y));
            if (d > kBadgeReach) {
                EXPECT_EQ(warning.at(x, y), active.at(x, y)) << "x=" << x << " y=" << y;
                EXPECT_EQ(error.at(x, y), active.at(x, y)) << "x=" << x << " y=" << y;
            }
        }
    }
    // A small dot, not a recoloured image.
    EXPECT_GT(orange, 100);
    // The upper bounds of 400 are far below the 4096 pixels of the image, so a fully tinted icon
    // fails.
    EXPECT_LT(orange, 400);
    EXPECT_GT(red, 100);
    EXPECT_LT(red, 400);
}

TEST(TrayIcons, PickIconForStateFallsBackToTheReadyImage)
{
    const struct {
        StatusLevel level;
        ImageBytes expected;
    } cases[] = {
        {0, TrayActivePNG()}, {1, TrayWarningPNG()}, {2, TrayErrorPNG()}, {7, TrayActivePNG()}, {-1, TrayActivePNG()},
    };
    for (const auto& c : cases) {
        const ImageBytes got = PickIconForState(c.level);
        // Comparing data pointers, not contents, requires the chosen image to be the same embedded
        // buffer rather than an equal copy.
        EXPECT_EQ(got.data(), c.expected.data()) << "level " << c.level;
        EXPECT_EQ(got.size(), c.expected.size()) << "level " << c.level;
    }
}

TEST(PngReader, RejectsACorruptedChunk)
{
    const ImageBytes bytes = TrayActivePNG();
    std::vector<unsigned char> copy(bytes.begin(), bytes.end());
    // One flipped bit leaves the chunk's stored CRC unmatched, so readPng must return no image
    // even though the length and layout are intact.
    copy[20] ^= 0x01; // inside IHDR
    EXPECT_FALSE(readPng(copy).image);
}

} // namespace
} // namespace tarvikvx::tray
