/*
 * Checks that a trellis::Palette takes its colour scheme, dark flag, background and foreground
 * colours and button gradient from the scheme reported by the window its binding returns. Each
 * test binds the palette to a callback that returns a headless window, or none at all, and then
 * reads the palette's properties. The second test changes the window's scheme after binding and
 * expects the next reads to follow it without rebinding. A missing window counts as an unknown
 * scheme and gives the light colours.
 */
#include <gtest/gtest.h>

#include <memory>

#include "trellis/backends/headless.h"
#include "trellis/palette.h"

namespace {

using trellis::Color;
using trellis::ColorScheme;

// One row per reported scheme: the expected dark flag, both colours, and the alpha of the
// gradient's end stop, which is the only gradient value that differs between schemes (0x66 for
// light and unknown, 0x24 for dark).
struct SchemeCase {
    ColorScheme reported;
    bool dark;
    Color background;
    Color foreground;
    std::uint8_t gradient_edge_alpha;
};

TEST(Palette, FollowsTheColourSchemeTheWindowReports) {
    const SchemeCase cases[] = {
        {ColorScheme::Unknown, false, Color{0xFA, 0xFA, 0xFA, 0xFF}, Color{0, 0, 0, 0xE6}, 0x66},
        {ColorScheme::Light, false, Color{0xFA, 0xFA, 0xFA, 0xFF}, Color{0, 0, 0, 0xE6}, 0x66},
        {ColorScheme::Dark, true, Color{0x1C, 0x1C, 0x1C, 0xFF}, Color{0xFF, 0xFF, 0xFF, 0xFF},
         0x24},
    };
    for (const SchemeCase& c : cases) {
        // Each row uses a fresh platform built with the scheme its windows report; the window's
        // size and flag play no part in the colours.
        trellis::HeadlessPlatform platform(c.reported);
        auto window = platform.create_window({10, 10, false});
        const trellis::NativeWindow* native = window->get();
        trellis::Palette palette;
        // The palette reaches the window only through this callback; `palette` is declared after
        // `window`, so it is destroyed first and never calls back into a destroyed window.
        palette.bind([native] { return native; });
        // Tags any failure with the scheme's numeric value so the failing row can be told apart.
        SCOPED_TRACE(static_cast<int>(c.reported));
        EXPECT_EQ(palette.color_scheme.get(), c.reported);
        EXPECT_EQ(palette.dark.get(), c.dark);
        EXPECT_EQ(palette.background.get(), c.background);
        EXPECT_EQ(palette.foreground.get(), c.foreground);
        // The first stop is the same translucent white at 0.9067 for every scheme; only the second
        // stop's alpha follows the scheme.
        const trellis::LinearGradient gradient = palette.button_gradient.get();
        EXPECT_EQ(gradient.angle, 180.0F);
        ASSERT_EQ(gradient.stops.size(), 2U);
        EXPECT_EQ(gradient.stops[0].color, (Color{0xFF, 0xFF, 0xFF, 0x14}));
        EXPECT_FLOAT_EQ(gradient.stops[0].position, 0.9067F);
        EXPECT_EQ(gradient.stops[1].color, (Color{0, 0, 0, c.gradient_edge_alpha}));
        EXPECT_FLOAT_EQ(gradient.stops[1].position, 1.0F);
    }
}

TEST(Palette, ChangesWhenTheReportedSchemeChanges) {
    trellis::HeadlessPlatform platform;
    auto created = platform.create_window({10, 10, false});
    // The cast is needed to reach set_color_scheme, which changes what the window reports after
    // the palette is bound.
    auto* window = static_cast<trellis::HeadlessWindow*>(created->get());
    trellis::Palette palette;
    palette.bind([window] { return window; });
    EXPECT_EQ(palette.background.get(), trellis::LIGHT_BACKGROUND);
    // Nothing is rebound or refreshed here, so the palette's colours must depend on the window's
    // scheme reactively.
    window->set_color_scheme(ColorScheme::Dark);
    EXPECT_EQ(palette.background.get(), trellis::DARK_BACKGROUND);
    EXPECT_EQ(palette.foreground.get(), trellis::DARK_FOREGROUND);
}

TEST(Palette, WithoutANativeWindowIsLight) {
    trellis::Palette palette;
    // A callback that yields nullptr stands for having no native window.
    palette.bind([] { return nullptr; });
    EXPECT_EQ(palette.color_scheme.get(), ColorScheme::Unknown);
    EXPECT_FALSE(palette.dark.get());
    EXPECT_EQ(palette.background.get(), trellis::LIGHT_BACKGROUND);
}

} // namespace
