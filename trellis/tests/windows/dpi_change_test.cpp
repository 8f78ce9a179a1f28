// A window moved to a display of another DPI (WM_DPICHANGED, as Windows sends it): it takes the
// suggested frame, keeps its logical size and draws at the new scale.
#include <gtest/gtest.h>

#include <windows.h>
// wingdi.h's TRANSPARENT would shadow the runtime's colour of that name.
#undef TRANSPARENT

#include <SDL.h>

#include <cmath>

#include "trellis/backends/sdl.h"
#include "trellis/items.h"

namespace {

#ifndef WM_DPICHANGED
#define WM_DPICHANGED 0x02E0
#endif

// A content that records the scale it was last drawn at.
struct ScaleRecorder final : trellis::WindowContent {
    trellis::WindowItem item;
    float drawn_at = 0.0f;
    void draw(SDL_Renderer* renderer, float scale) override {
        drawn_at = scale;
        SDL_SetRenderDrawColor(renderer, 0x80, 0x80, 0x80, 0xFF);
        SDL_RenderClear(renderer);
    }
    const trellis::WindowItem* top_level_item() override { return &item; }
};

SIZE client_size(HWND hwnd) {
    RECT client{};
    GetClientRect(hwnd, &client);
    return SIZE{client.right - client.left, client.bottom - client.top};
}

TEST(DpiChange, TheWindowTakesTheSuggestedFrameKeepsItsLogicalSizeAndDrawsAtTheNewScale) {
    auto created = trellis::SdlPlatform::create();
    ASSERT_TRUE(created) << created.error().debug_text();
    std::unique_ptr<trellis::SdlPlatform> platform = std::move(*created);
    auto window = platform->create_window({400, 300, false});
    ASSERT_TRUE(window) << window.error().debug_text();
    ScaleRecorder content;
    content.item.title.set(std::string("DPI change test"));
    (*window)->set_content(&content);
    HWND hwnd = FindWindowW(nullptr, L"DPI change test");
    ASSERT_NE(hwnd, nullptr);
    const float before = (*window)->scale();
    EXPECT_EQ(client_size(hwnd).cx, static_cast<LONG>(std::lround(400 * before)));

    // Windows' suggestion for 200 %: the frame grown in proportion, a little off the exact size.
    RECT frame{};
    GetWindowRect(hwnd, &frame);
    const float growth = 2.0f / before;
    RECT suggested{100, 80, 100 + static_cast<LONG>((frame.right - frame.left) * growth) + 1,
                   80 + static_cast<LONG>((frame.bottom - frame.top) * growth)};
    SendMessageW(hwnd, WM_DPICHANGED, MAKEWPARAM(192, 192), reinterpret_cast<LPARAM>(&suggested));

    EXPECT_EQ((*window)->scale(), 2.0f);
    const SIZE client = client_size(hwnd);
    EXPECT_EQ(client.cx, 800);
    EXPECT_EQ(client.cy, 600);
    RECT now{};
    GetWindowRect(hwnd, &now);
    EXPECT_EQ(now.left, 100);
    EXPECT_EQ(now.top, 80);

    ASSERT_TRUE((*window)->show());
    // Jobs run before a turn draws: the second one runs a turn after the first frame.
    ASSERT_TRUE(platform->post([&] { (void)platform->post([&] { (void)(*window)->hide(); }); }));
    ASSERT_TRUE(platform->run_event_loop());
    EXPECT_EQ(content.drawn_at, 2.0f);
    (*window)->set_content(nullptr);
    window->reset();
}

} // namespace
