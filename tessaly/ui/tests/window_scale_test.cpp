// The window on displays of 150 % and 200 %: the same logical layout in every state, drawn for
// the display's pixels rather than stretched, and clicked where it is drawn.
#include <gtest/gtest.h>

#include <SDL.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "trellis/canvas.h"
#include "window_fixture.h"

namespace tessaly::testing_ui {
namespace {

using trellis::Color;
using trellis::Rect;
namespace node = ui_detail::node;

constexpr Color BACKGROUND = Color::from_rgb(0xFAFAFA);

struct State {
    const char* name;
    std::function<void(const UpdaterWindow&)> set_up;
};

// Every panel the window shows, as a run reaches it.
const std::vector<State>& states() {
    static const std::vector<State> all = {
        {"connecting", [](const UpdaterWindow&) {}},
        {"ready", [](const UpdaterWindow& w) { w.set_current_version("1.2.0"); }},
        {"updating",
         [](const UpdaterWindow& w) {
             w.set_current_version("1.2.0");
             w.set_state(UpdateState::Updating);
             w.set_stage(3);
             w.set_status("Programming...");
             w.set_progress(0.62f);
         }},
        {"done",
         [](const UpdaterWindow& w) {
             w.set_current_version("1.2.0");
             w.set_state(UpdateState::Done);
         }},
        {"failed",
         [](const UpdaterWindow& w) {
             w.set_current_version("1.2.0");
             w.set_error_message("Error connecting to Orvane.");
             w.set_state(UpdateState::Failed);
         }},
    };
    return all;
}

// 0 to 255: how dark a pixel is.
int luminance(Color c) { return (c.red * 299 + c.green * 587 + c.blue * 114) / 1000; }

// The picture's pixels inside `r` (in its own pixels), row by row.
std::vector<Color> pixels_of(const trellis::OffscreenCanvas& picture, const Rect& r) {
    std::vector<Color> out;
    for (int y = static_cast<int>(r.y); y < static_cast<int>(r.y + r.height); ++y)
        for (int x = static_cast<int>(r.x); x < static_cast<int>(r.x + r.width); ++x)
            out.push_back(picture.pixel(x, y));
    return out;
}

// How sharp the edges inside `r` are: the sum of the squared steps in brightness between
// horizontal neighbours. Spreading an edge over more pixels keeps the total step but makes the
// sum of its squares smaller.
double edge_energy(const trellis::OffscreenCanvas& picture, const Rect& r) {
    double energy = 0.0;
    for (int y = static_cast<int>(r.y); y < static_cast<int>(r.y + r.height); ++y)
        for (int x = static_cast<int>(r.x); x + 1 < static_cast<int>(r.x + r.width); ++x) {
            const double step = luminance(picture.pixel(x + 1, y)) - luminance(picture.pixel(x, y));
            energy += step * step;
        }
    return energy;
}

// The 1× picture stretched to the scaled size with linear filtering: what a window system shows
// for a program that does not draw for the display's pixels.
void stretch(trellis::OffscreenCanvas& from, trellis::OffscreenCanvas& to) {
    SDL_Surface* source = SDL_CreateRGBSurfaceWithFormat(0, from.width(), from.height(), 32,
                                                         SDL_PIXELFORMAT_ARGB8888);
    ASSERT_NE(source, nullptr);
    for (int y = 0; y < from.height(); ++y)
        for (int x = 0; x < from.width(); ++x) {
            const Color c = from.pixel(x, y);
            static_cast<std::uint32_t*>(source->pixels)[y * source->pitch / 4 + x] =
                (std::uint32_t{c.alpha} << 24) | (std::uint32_t{c.red} << 16) |
                (std::uint32_t{c.green} << 8) | c.blue;
        }
    SDL_Texture* texture = SDL_CreateTextureFromSurface(to.canvas().renderer(), source);
    SDL_FreeSurface(source);
    ASSERT_NE(texture, nullptr);
    SDL_SetTextureScaleMode(texture, SDL_ScaleModeLinear);
    SDL_SetTextureBlendMode(texture, SDL_BLENDMODE_NONE);
    SDL_RenderCopy(to.canvas().renderer(), texture, nullptr, nullptr);
    SDL_DestroyTexture(texture);
}

class ScaledWindowTest : public WindowFixture, public ::testing::WithParamInterface<float> {
protected:
    ScaledWindowTest() : WindowFixture(trellis::ColorScheme::Light, GetParam()) {}

    float scale() const { return GetParam(); }
    int scaled(float logical) const { return static_cast<int>(std::lround(logical * scale())); }
};

TEST_P(ScaledWindowTest, EveryStateFillsTheScaledPictureWithItsLogicalLayout) {
    for (const State& state : states()) {
        SCOPED_TRACE(state.name);
        auto created = UpdaterWindow::create();
        ASSERT_TRUE(created);
        state.set_up(*created);
        auto& native = static_cast<trellis::HeadlessWindow&>(created->native_window());
        ASSERT_TRUE(native.show());
        step();
        ASSERT_EQ(native.surface()->w, scaled(400));
        ASSERT_EQ(native.surface()->h, scaled(300));
        // Drawn to the last pixel: the background reaches every corner.
        for (auto [x, y] : {std::pair{0, native.surface()->h - 1},
                            std::pair{native.surface()->w - 1, native.surface()->h - 1}})
            EXPECT_EQ(Color::from_argb(native.pixel(x, y)), BACKGROUND) << x << ", " << y;
        // The same picture as the 1× one, only finer: where the 1× picture has ink, so does the
        // scaled one at the scaled place (give or take the pixel or two that rasterising at
        // another size may move a stroke by).
        trellis::OffscreenCanvas one(400, 300);
        created->record().content.draw(one.canvas());
        int inked = 0;
        int matched = 0;
        for (int y = 0; y < 300; ++y)
            for (int x = 0; x < 400; ++x) {
                if (luminance(one.pixel(x, y)) > 64)
                    continue;
                ++inked;
                const int sx = static_cast<int>((static_cast<float>(x) + 0.5f) * scale());
                const int sy = static_cast<int>((static_cast<float>(y) + 0.5f) * scale());
                bool ink = false;
                for (int dy = -2; dy <= 2 && !ink; ++dy)
                    for (int dx = -2; dx <= 2 && !ink; ++dx)
                        ink = luminance(Color::from_argb(native.pixel(sx + dx, sy + dy))) < 128;
                matched += ink;
            }
        ASSERT_GT(inked, 100);
        EXPECT_GT(matched, inked * 95 / 100) << matched << " of " << inked << " dark pixels";
        ASSERT_TRUE(native.hide());
    }
}

TEST_P(ScaledWindowTest, TheFixedPlacesSitAtTheirLogicalPlacesTimesTheScale) {
    window_.set_current_version("1.2.0");
    step();
    ASSERT_EQ(native_.surface()->w, scaled(400));
    // Across the middle of each element: the pixel before its left edge is the window's
    // background, the one at the edge the element's frame; likewise at its right edge.
    const std::uint32_t nodes[] = {node::HELP_BUTTON, node::START_BUTTON, node::EXIT_BUTTON};
    for (std::uint32_t n : nodes) {
        SCOPED_TRACE(n);
        const Rect r = window_rect(n);
        const int y = scaled(r.y + r.height / 2);
        const int left = scaled(r.x);
        const int right = scaled(r.x + r.width);
        if (left > 0) {
            EXPECT_EQ(pixel(static_cast<float>(left - 1), static_cast<float>(y)), BACKGROUND);
        }
        EXPECT_NE(pixel(static_cast<float>(left), static_cast<float>(y)), BACKGROUND);
        EXPECT_NE(pixel(static_cast<float>(right - 1), static_cast<float>(y)), BACKGROUND);
        if (right < native_.surface()->w) {
            EXPECT_EQ(pixel(static_cast<float>(right), static_cast<float>(y)), BACKGROUND);
        }
    }
    // The help button's left edge: 350 of 400 logical pixels.
    EXPECT_EQ(scaled(window_rect(node::HELP_BUTTON).x), scaled(350));
    EXPECT_NE(pixel(static_cast<float>(scaled(350)), static_cast<float>(scaled(15))), BACKGROUND);
    EXPECT_EQ(pixel(static_cast<float>(scaled(350) - 1), static_cast<float>(scaled(15))),
              BACKGROUND);
}

TEST_P(ScaledWindowTest, TextIsRasterisedForTheDisplaysPixelsNotStretched) {
    window_.set_current_version("1.2.0");
    step();
    trellis::OffscreenCanvas one(400, 300);
    w_.content.draw(one.canvas());
    trellis::OffscreenCanvas stretched(scaled(400), scaled(300));
    stretch(one, stretched);
    trellis::OffscreenCanvas drawn(scaled(400), scaled(300), scale());
    w_.content.draw(drawn.canvas());

    const Rect headline = window_rect(node::READY_HEADLINE);
    const Rect glyphs{headline.x * scale(), headline.y * scale(), headline.width * scale(),
                      headline.height * scale()};
    // Where the glyphs are, the two pictures differ in many pixels...
    const std::vector<Color> a = pixels_of(drawn, glyphs);
    const std::vector<Color> b = pixels_of(stretched, glyphs);
    int different = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        different += std::abs(luminance(a[i]) - luminance(b[i])) > 24;
    EXPECT_GT(different, 300) << "the headline looks like the stretched 1x picture";
    // ...and the drawn one has the sharper edges.
    EXPECT_GT(edge_energy(drawn, glyphs), 1.2 * edge_energy(stretched, glyphs));
    // Away from the glyphs both are the plain background.
    const Rect plain{4 * scale(), 40 * scale(), 4 * scale(), 4 * scale()};
    EXPECT_EQ(pixels_of(drawn, plain), pixels_of(stretched, plain));
}

TEST_P(ScaledWindowTest, AClickAtTheScaledPlaceOfStartPressesStart) {
    window_.set_current_version("1.2.0");
    step();
    int started = 0;
    window_.on_start_clicked([&] { ++started; });
    const Rect start = window_rect(node::START_BUTTON);
    // The logical place itself lies elsewhere in the display's pixels (on the text above, for
    // a scale of 1.5 and more): nothing is pressed there.
    click_at(start.x + 4, start.y + 4);
    EXPECT_EQ(started, 0);
    click_at((start.x + 4) * scale(), (start.y + 4) * scale());
    EXPECT_EQ(started, 1);
}

TEST_P(ScaledWindowTest, MovingToADisplayOfAnotherScaleRedrawsAtTheNewScale) {
    window_.set_current_version("1.2.0");
    step();
    const float next = scale() == 2.0f ? 1.5f : 2.0f;
    const int frames = native_.frame_count();
    native_.change_scale(next);
    step();
    EXPECT_EQ(native_.frame_count(), frames + 1);
    EXPECT_EQ(native_.surface()->w, static_cast<int>(std::lround(400 * next)));
    EXPECT_EQ(native_.surface()->h, static_cast<int>(std::lround(300 * next)));
    const float edge = std::round(350 * next);
    EXPECT_NE(pixel(edge, std::round(15 * next)), BACKGROUND);
    EXPECT_EQ(pixel(edge - 1, std::round(15 * next)), BACKGROUND);
    EXPECT_EQ(pixel(400 * next - 1, 300 * next - 1), BACKGROUND);
    // The layout did not move: the logical places are those of any scale.
    EXPECT_EQ(window_rect(node::HELP_BUTTON), (Rect{350, 0, 50, 30}));
}

INSTANTIATE_TEST_SUITE_P(Scales, ScaledWindowTest, ::testing::Values(1.5f, 2.0f),
                         [](const ::testing::TestParamInfo<float>& info) {
                             return info.param == 1.5f ? std::string("At150Percent")
                                                       : std::string("At200Percent");
                         });

} // namespace
} // namespace tessaly::testing_ui
