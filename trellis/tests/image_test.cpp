/*
 * Exercises Image: JPEG and SVG decoded from bytes held in the program, rejection of bytes that
 * are no picture, the empty image, and encoded images that stay undecoded until they are fitted to
 * a largest side. Each result is drawn at its own size onto a white offscreen canvas and read back
 * pixel by pixel. The comparison allows a tolerance, because JPEG is lossy. The pictures used for
 * fitting are made at run time with SDL and SDL_image: a red top half over a blue bottom half,
 * saved to memory as JPEG or BMP.
 */
#include "trellis/image.h"

#include <array>
#include <string_view>
#include <vector>

#include <SDL.h>
#include <SDL_image.h>
#include <gtest/gtest.h>

#include "trellis/canvas.h"

namespace embedded {
// Encoded bytes used by the tests below; they expect the JPEG to be 16 by 16 and the SVG to be 24
// by 24.
extern const std::span<const std::byte> test_jpeg;
extern const std::span<const std::byte> test_svg;
} // namespace embedded

namespace trellis {
namespace {

// The canvas is cleared to white first, so transparent parts of an image read back as white. The
// SVG test relies on this at (12, 4).
Color pixel_of(const Image& image, int x, int y) {
    OffscreenCanvas target(static_cast<int>(image.size().width),
                           static_cast<int>(image.size().height));
    target.canvas().clear(Color::from_rgb(0xFFFFFF));
    target.canvas().draw_image(image, Rect{0, 0, image.size().width, image.size().height});
    return target.pixel(x, y);
}

// Each channel may differ by at most 11 either way. For example, 0xFF against 0xF4 is near, while
// 0xFF against 0xF3 is not.
bool near(Color a, Color b) {
    auto close = [](int p, int q) { return p - q < 12 && q - p < 12; };
    return close(a.red, b.red) && close(a.green, b.green) && close(a.blue, b.blue) &&
           close(a.alpha, b.alpha);
}

TEST(ImageTest, JpegIsDecodedFromEmbeddedBytes) {
    const auto image = Image::decode(embedded::test_jpeg, "jpg");
    ASSERT_TRUE(image.has_value()) << image.error().message;
    EXPECT_EQ(image->size(), (Size{16.0f, 16.0f}));
    // Row 2 lies in the picture's red part and row 13 in its blue part.
    EXPECT_TRUE(near(pixel_of(*image, 8, 2), Color::from_rgb(0xFF0000)));
    EXPECT_TRUE(near(pixel_of(*image, 8, 13), Color::from_rgb(0x0000FF)));
}

// Decoding the same bytes twice yields equal images, even when the format is written in another
// case. For SVG, the colour takes part in equality, so green and red results differ.
TEST(ImageTest, TheSameBytesAreDecodedOnce) {
    const auto first = Image::decode(embedded::test_jpeg, "jpg");
    const auto second = Image::decode(embedded::test_jpeg, "JPG");
    ASSERT_TRUE(first && second);
    EXPECT_EQ(*first, *second);
    const auto green = Image::decode_svg(embedded::test_svg, Color::from_rgb(0x00FF00));
    const auto green_again = Image::decode_svg(embedded::test_svg, Color::from_rgb(0x00FF00));
    const auto red = Image::decode_svg(embedded::test_svg, Color::from_rgb(0xFF0000));
    ASSERT_TRUE(green && green_again && red);
    EXPECT_EQ(*green, *green_again);
    EXPECT_FALSE(*green == *red);
}

// Strokes drawn in currentColor come out in the colour passed in. The centre pixel lies on a
// stroke, while (12, 4) is left blank and shows the white background.
TEST(ImageTest, SvgStrokesInCurrentColorTakeTheGivenColour) {
    const auto image = Image::decode_svg(embedded::test_svg, Color::from_rgb(0x00A000));
    ASSERT_TRUE(image.has_value()) << image.error().message;
    EXPECT_EQ(image->size(), (Size{24.0f, 24.0f}));
    EXPECT_TRUE(near(pixel_of(*image, 12, 12), Color::from_rgb(0x00A000)));
    EXPECT_EQ(pixel_of(*image, 12, 4), Color::from_rgb(0xFFFFFF));
}

// Four arbitrary bytes must give an error that carries a non-empty message rather than an empty
// image.
TEST(ImageTest, BytesThatAreNoPictureAreAnError) {
    const std::array<std::byte, 4> garbage{std::byte{1}, std::byte{2}, std::byte{3}, std::byte{4}};
    const auto image = Image::decode(garbage, "jpg");
    ASSERT_FALSE(image.has_value());
    EXPECT_FALSE(image.error().message.empty());
}

// A default-constructed Image has zero size. Drawing it leaves the canvas untouched, so the
// cleared colour survives.
TEST(ImageTest, AnEmptyImageHasNoSizeAndDrawsNothing) {
    const Image none;
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(none.size(), (Size{}));
    OffscreenCanvas target(4, 4);
    target.canvas().clear(Color::from_rgb(0x123456));
    target.canvas().draw_image(none, Rect{0, 0, 4, 4});
    EXPECT_EQ(target.pixel(1, 1), Color::from_rgb(0x123456));
}

// A picture of `width` x `height`, red above blue, encoded in memory as "jpg" or "bmp".
std::vector<std::byte> two_bands(int width, int height, std::string_view format) {
    // The surface uses 32-bit ARGB, so each pixel takes 4 bytes.
    SDL_Surface* surface =
        SDL_CreateRGBSurfaceWithFormat(0, width, height, 32, SDL_PIXELFORMAT_ARGB8888);
    SDL_Rect top{0, 0, width, height / 2};
    // The bottom band takes height - height / 2 rows, so an odd height gives blue the extra row: a
    // height of 5 gives 2 red rows and 3 blue.
    SDL_Rect bottom{0, height / 2, width, height - height / 2};
    SDL_FillRect(surface, &top, SDL_MapRGBA(surface->format, 0xFF, 0, 0, 0xFF));
    SDL_FillRect(surface, &bottom, SDL_MapRGBA(surface->format, 0, 0, 0xFF, 0xFF));
    // The buffer holds the raw pixels plus 4096 bytes for the file header. A JPEG at quality 95
    // fits in the same space.
    std::vector<std::byte> bytes(static_cast<std::size_t>(width * height * 4 + 4096));
    SDL_RWops* out = SDL_RWFromMem(bytes.data(), static_cast<int>(bytes.size()));
    if (format == "jpg")
        IMG_SaveJPG_RW(surface, out, 0, 95);
    else
        SDL_SaveBMP_RW(surface, out, 0);
    // SDL_RWtell gives the number of bytes written, so the vector is cut down to the encoded file.
    bytes.resize(static_cast<std::size_t>(SDL_RWtell(out)));
    SDL_RWclose(out);
    SDL_FreeSurface(surface);
    return bytes;
}

// The exact averages need a lossless picture. The Windows build's image library carries only the
// formats the program ships (JPEG and SVG), so there the lossless cases are left out.
bool lossless_format_available() {
#ifdef _WIN32
    return false;
#else
    return true;
#endif
}

// A fitted size keeps the aspect ratio, and its longer side is at most max_side. For example, 256
// x 512 with a limit of 64 gives 32 x 64, and 48 x 32 with a limit of 128 stays 48 x 32.
TEST(ImageTest, AnEncodedPictureIsNotDecodedUntilFittedAndThenNeverLargerThanAsked) {
    struct Case {
        const char* format;
        int width;
        int height;
        int max_side;
        Size fitted;
    };
    const Case cases[] = {
        // JPEG: decoded at 1/8 (256 x 128), then averaged down to the size asked for.
        {"jpg", 2048, 1024, 128, {128, 64}},
        // A size that no DCT scale gives: decoded at 3/8, then averaged.
        {"jpg", 1000, 1000, 300, {300, 300}},
        // Other formats are decoded in full, then averaged.
        {"bmp", 256, 512, 64, {32, 64}},
        // A picture smaller than the size asked for keeps its own.
        {"jpg", 48, 32, 128, {48, 32}},
    };
    for (const Case& c : cases) {
        // BMP cases are skipped where the image library cannot read BMP; the JPEG cases always
        // run.
        if (!lossless_format_available() && std::string_view(c.format) == "bmp")
            continue;
        // Each failure is labelled with the case's format and size.
        SCOPED_TRACE(testing::Message() << c.format << " " << c.width << "x" << c.height);
        const std::vector<std::byte> bytes = two_bands(c.width, c.height, c.format);
        const Image encoded = Image::encoded(bytes, c.format);
        EXPECT_TRUE(encoded.is_encoded());
        // An encoded image reports itself as empty until fitted() has decoded it.
        EXPECT_TRUE(encoded.empty()) << "nothing decoded yet";
        const auto fitted = encoded.fitted(c.max_side);
        ASSERT_TRUE(fitted.has_value()) << fitted.error().message;
        ASSERT_EQ(fitted->size(), c.fitted);
        const int w = static_cast<int>(c.fitted.width);
        const int h = static_cast<int>(c.fitted.height);
        // Rows h / 4 and h - 1 - h / 4 lie well inside the red and blue bands. For a height of 64,
        // these are rows 16 and 47.
        EXPECT_TRUE(near(pixel_of(*fitted, w / 2, h / 4), Color::from_rgb(0xFF0000)));
        EXPECT_TRUE(near(pixel_of(*fitted, w / 2, h - 1 - h / 4), Color::from_rgb(0x0000FF)));
    }
}

TEST(ImageTest, FittingAveragesWhatEachPixelCoversAndFailsOnBytesThatAreNoPicture) {
    if (lossless_format_available()) {
        // Four source rows to one: the boundary row of an odd fit mixes the two bands.
        const auto decoded = Image::encoded(two_bands(8, 12, "bmp"), "bmp").fitted(3);
        ASSERT_TRUE(decoded.has_value());
        ASSERT_EQ(decoded->size(), (Size{2, 3}));
        EXPECT_TRUE(near(pixel_of(*decoded, 0, 1), Color::from_rgb(0x800080)));
    }

    const std::array<std::byte, 4> garbage{std::byte{1}, std::byte{2}, std::byte{3}, std::byte{4}};
    for (const char* format : {"jpg", "bmp"}) {
        // Because decoding waits for fitted(), the bad bytes are only reported at this point, and
        // for both formats.
        const auto broken = Image::encoded(garbage, format).fitted(16);
        ASSERT_FALSE(broken.has_value()) << format;
        EXPECT_FALSE(broken.error().message.empty());
    }
}

} // namespace
} // namespace trellis
