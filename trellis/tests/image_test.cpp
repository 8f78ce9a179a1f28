#include "trellis/image.h"

#include <array>

#include <SDL.h>
#include <gtest/gtest.h>

#include "trellis/canvas.h"

namespace embedded {
extern const std::span<const std::byte> test_jpeg;
extern const std::span<const std::byte> test_svg;
} // namespace embedded

namespace trellis {
namespace {

Color pixel_of(const Image& image, int x, int y) {
    OffscreenCanvas target(static_cast<int>(image.size().width),
                           static_cast<int>(image.size().height));
    target.canvas().clear(Color::from_rgb(0xFFFFFF));
    target.canvas().draw_image(image, Rect{0, 0, image.size().width, image.size().height});
    return target.pixel(x, y);
}

bool near(Color a, Color b) {
    auto close = [](int p, int q) { return p - q < 12 && q - p < 12; };
    return close(a.red, b.red) && close(a.green, b.green) && close(a.blue, b.blue) &&
           close(a.alpha, b.alpha);
}

TEST(ImageTest, JpegIsDecodedFromEmbeddedBytes) {
    const auto image = Image::decode(embedded::test_jpeg, "jpg");
    ASSERT_TRUE(image.has_value()) << image.error().message;
    EXPECT_EQ(image->size(), (Size{16.0f, 16.0f}));
    EXPECT_TRUE(near(pixel_of(*image, 8, 2), Color::from_rgb(0xFF0000)));
    EXPECT_TRUE(near(pixel_of(*image, 8, 13), Color::from_rgb(0x0000FF)));
}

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

TEST(ImageTest, SvgStrokesInCurrentColorTakeTheGivenColour) {
    const auto image = Image::decode_svg(embedded::test_svg, Color::from_rgb(0x00A000));
    ASSERT_TRUE(image.has_value()) << image.error().message;
    EXPECT_EQ(image->size(), (Size{24.0f, 24.0f}));
    EXPECT_TRUE(near(pixel_of(*image, 12, 12), Color::from_rgb(0x00A000)));
    EXPECT_EQ(pixel_of(*image, 12, 4), Color::from_rgb(0xFFFFFF));
}

TEST(ImageTest, BytesThatAreNoPictureAreAnError) {
    const std::array<std::byte, 4> garbage{std::byte{1}, std::byte{2}, std::byte{3}, std::byte{4}};
    const auto image = Image::decode(garbage, "jpg");
    ASSERT_FALSE(image.has_value());
    EXPECT_FALSE(image.error().message.empty());
}

TEST(ImageTest, AnEmptyImageHasNoSizeAndDrawsNothing) {
    const Image none;
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(none.size(), (Size{}));
    OffscreenCanvas target(4, 4);
    target.canvas().clear(Color::from_rgb(0x123456));
    target.canvas().draw_image(none, Rect{0, 0, 4, 4});
    EXPECT_EQ(target.pixel(1, 1), Color::from_rgb(0x123456));
}

} // namespace
} // namespace trellis
