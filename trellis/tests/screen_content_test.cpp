// The same content on a real SDL window (on an X server of the test's own) and offscreen: the
// two pictures are identical, pixel for pixel, because both go through SDL's software renderer.
#include <cstdlib>
#include <cstring>

#include <SDL.h>
#include <gtest/gtest.h>

#include "demo_component.h"
#include "testing/scoped_platform.h"
#include "testing/xvfb.h"
#include "trellis/backends/sdl.h"
#include "trellis/canvas.h"
#include "trellis/item_tree_content.h"

namespace trellis {
namespace {

using testing_support::ScopedPlatform;

SDL_Window* find_window(const char* title) {
    // Window ids count up from 1 within one SDL session.
    for (std::uint32_t id = 1; id < 64; ++id) {
        SDL_Window* window = SDL_GetWindowFromID(id);
        if (window != nullptr && std::strcmp(SDL_GetWindowTitle(window), title) == 0)
            return window;
    }
    return nullptr;
}

TEST(ScreenContentTest, WindowShowsExactlyTheOffscreenPicture) {
    if (!testing_support::Xvfb::available())
        GTEST_SKIP() << "no Xvfb here";
    testing_support::Xvfb server;
    const std::optional<std::string> display = server.start();
    ASSERT_TRUE(display) << server.failure();
    ::setenv("DISPLAY", display->c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
    auto sdl = SdlPlatform::create();
    ASSERT_TRUE(sdl.has_value()) << sdl.error().debug_text();
    ScopedPlatform platform(std::move(*sdl));

    demo::DemoComponent demo({"Exit", "Help"});
    demo.progress.progress.set(0.5f);
    ItemTreeContent content(demo);
    content.focus_next();
    auto window = platform.platform().create_window(WindowAttributes{400, 300, false});
    ASSERT_TRUE(window.has_value()) << window.error().debug_text();
    (*window)->set_content(&content);
    ASSERT_TRUE((*window)->show().has_value());
    const auto drawn = (*window)->redraw_if_needed();
    ASSERT_TRUE(drawn.has_value() && *drawn);

    SDL_Window* sdl_window = find_window("Demo");
    ASSERT_NE(sdl_window, nullptr);
    SDL_Renderer* renderer = SDL_GetRenderer(sdl_window);
    ASSERT_NE(renderer, nullptr);
    std::vector<std::uint32_t> screen(400 * 300);
    ASSERT_EQ(
        SDL_RenderReadPixels(renderer, nullptr, SDL_PIXELFORMAT_ARGB8888, screen.data(), 400 * 4),
        0)
        << SDL_GetError();

    // The window's own background, read back from the screen.
    EXPECT_EQ(screen[2 * 400 + 2] & 0xFFFFFFu, 0xFAFAFAu);

    OffscreenCanvas offscreen(400, 300);
    content.draw(offscreen.canvas());
    int different = 0;
    for (int y = 0; y < 300; ++y) {
        for (int x = 0; x < 400; ++x) {
            const Color on_screen = Color::from_argb(screen[y * 400 + x] | 0xFF000000u);
            different += on_screen != offscreen.pixel(x, y);
        }
    }
    EXPECT_EQ(different, 0);
    (*window)->set_content(nullptr);
}

} // namespace
} // namespace trellis
