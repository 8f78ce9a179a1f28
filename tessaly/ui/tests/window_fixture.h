// Updater windows on a headless platform, on the test's thread, which is their UI thread: one
// created and hidden, with the jobs that other threads post run on demand; and one shown, with
// helpers that find a node's place in the window and click it the way a user would (pointer
// events that go through hit-testing).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "tessaly_ui/updater_window.h"
#include "tessaly_ui/window_item_tree.h"
#include "testing/scoped_platform.h"
#include "trellis/backends/headless.h"

namespace tessaly::testing_ui {

class HeadlessWindow : public ::testing::Test {
protected:
    explicit HeadlessWindow(trellis::ColorScheme scheme = trellis::ColorScheme::Unknown,
                            float scale = trellis::DEFAULT_SCALE)
        : guard_(std::make_unique<trellis::HeadlessPlatform>(scheme, scale)), created_(create()),
          handle_(created_->as_weak()) {}

    static UpdaterWindow create() {
        auto window = UpdaterWindow::create();
        if (!window)
            throw std::runtime_error(window.error().debug_text());
        return std::move(*window);
    }

    trellis::HeadlessPlatform& platform() {
        return static_cast<trellis::HeadlessPlatform&>(guard_.platform());
    }

    // One turn of the event loop: posted jobs, injected input, redraws.
    void step() { ASSERT_TRUE(platform().step().has_value()); }

    // Runs every job posted so far (and those they post), as the event loop would.
    void run_jobs() {
        for (int turns = 0; turns < 1000; ++turns) {
            auto more = platform().step();
            ASSERT_TRUE(more.has_value());
            if (!*more)
                return;
        }
        FAIL() << "jobs kept coming";
    }

    const UpdaterWindow& window() const { return *created_; }
    const WeakWindowHandle& handle() const { return handle_; }
    void destroy_window() { created_.reset(); }

    testing_support::ScopedPlatform guard_;

private:
    std::optional<UpdaterWindow> created_;
    WeakWindowHandle handle_;
};

class WindowFixture : public HeadlessWindow {
protected:
    explicit WindowFixture(trellis::ColorScheme scheme = trellis::ColorScheme::Unknown,
                           float scale = trellis::DEFAULT_SCALE)
        : HeadlessWindow(scheme, scale), window_(window()), w_(window_.record()),
          native_(static_cast<trellis::HeadlessWindow&>(window_.native_window())) {
        EXPECT_TRUE(native_.show().has_value());
        step();
    }

    // A failed test leaves the last frame behind, to look at what the window showed.
    ~WindowFixture() override {
        if (!HasFailure())
            return;
        const std::string path = ::testing::TempDir() + "updater-window-" +
                                 ::testing::UnitTest::GetInstance()->current_test_info()->name() +
                                 ".png";
        if (native_.save_png(path))
            std::cerr << "last frame: " << path << "\n";
    }

    // The node's rectangle in window coordinates.
    trellis::Rect window_rect(std::uint32_t node) {
        trellis::Rect rect = w_.item_geometry(node);
        for (std::uint32_t n = node; n != ui_detail::node::WINDOW;) {
            n = ui_detail::WINDOW_ITEM_TREE[n].parent;
            const trellis::Rect parent = w_.item_geometry(n);
            rect = rect.translated(parent.x, parent.y);
        }
        return rect;
    }

    // True unless a visibility wrapper around the node hides it.
    bool shown(std::uint32_t node) {
        for (std::uint32_t n = node; n != ui_detail::node::WINDOW;
             n = ui_detail::WINDOW_ITEM_TREE[n].parent) {
            trellis::ItemRef item = w_.item_of_node(n);
            if (auto* clip = std::get_if<trellis::ClipItem*>(&item); clip && (*clip)->clip.get())
                return false;
        }
        return true;
    }

    // At the window's pixels (x, y): logical pixels times the window's scale.
    void click_at(float x, float y) {
        using trellis::PointerEvent;
        platform().inject_pointer_event(
            native_, PointerEvent{PointerEvent::Kind::Pressed, x, y, trellis::PointerButton::Left});
        platform().inject_pointer_event(native_, PointerEvent{PointerEvent::Kind::Released, x, y,
                                                              trellis::PointerButton::Left});
        step();
    }

    // A pointer click in the middle of the node's place.
    void click(std::uint32_t node) {
        const trellis::Rect r = window_rect(node);
        const float scale = native_.scale();
        click_at((r.x + r.width / 2) * scale, (r.y + r.height / 2) * scale);
    }

    trellis::Color pixel(float x, float y) {
        return trellis::Color::from_argb(native_.pixel(static_cast<int>(x), static_cast<int>(y)));
    }

    // Whether any pixel inside the rectangle has exactly this colour.
    bool any_pixel(const trellis::Rect& r, trellis::Color color) {
        for (int y = static_cast<int>(r.y); y < static_cast<int>(r.y + r.height); ++y)
            for (int x = static_cast<int>(r.x); x < static_cast<int>(r.x + r.width); ++x)
                if (pixel(static_cast<float>(x), static_cast<float>(y)) == color)
                    return true;
        return false;
    }

    const UpdaterWindow& window_;
    ui_detail::UpdaterWindowRecord& w_;
    trellis::HeadlessWindow& native_;
};

} // namespace tessaly::testing_ui
