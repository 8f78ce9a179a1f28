// Drawing and hit-testing cost of a 400 x 300 window of about 70 nodes.
#include <benchmark/benchmark.h>

#include "demo_component.h"
#include "trellis/canvas.h"
#include "trellis/item_tree_content.h"

namespace {

using trellis::demo::DemoComponent;

// Seven panel buttons make 71 nodes: the size of a small real window.
std::unique_ptr<DemoComponent> make_window() {
    auto demo = std::make_unique<DemoComponent>(
        std::vector<std::string>{"One", "Two", "Three", "Four", "Five", "Six", "Seven"});
    demo->progress.progress.set(0.4f);
    return demo;
}

// Measures a warm redraw: the canvas keeps its graphics between iterations, so after the first
// pass only drawing is timed. Reading pixel (0, 0) through DoNotOptimize keeps the draw's result
// in use.
void BM_FullRedraw(benchmark::State& state) {
    auto demo = make_window();
    trellis::ItemTreeContent content(*demo);
    trellis::OffscreenCanvas target(400, 300);
    content.focus_next(); // a focus border part takes part as well
    for (auto _ : state) {
        // Clearing to black first gives every iteration the same starting pixels.
        target.canvas().clear(trellis::Color::from_rgb(0));
        content.draw(target.canvas());
        benchmark::DoNotOptimize(target.pixel(0, 0));
    }
    state.counters["nodes"] = static_cast<double>(demo->item_tree().size());
}
BENCHMARK(BM_FullRedraw)->Unit(benchmark::kMicrosecond);

// The first frame, or one after the graphics resources were released: every text and image
// is rasterised again.
void BM_FullRedrawColdCaches(benchmark::State& state) {
    auto demo = make_window();
    trellis::ItemTreeContent content(*demo);
    trellis::OffscreenCanvas target(400, 300);
    for (auto _ : state) {
        // Releasing before each draw, not once, makes every iteration take the same cold path.
        target.canvas().release_graphics();
        target.canvas().clear(trellis::Color::from_rgb(0));
        content.draw(target.canvas());
        benchmark::DoNotOptimize(target.pixel(0, 0));
    }
}
BENCHMARK(BM_FullRedrawColdCaches)->Unit(benchmark::kMicrosecond);

void BM_HitTestOnTheLastButton(benchmark::State& state) {
    auto demo = make_window();
    trellis::ItemTreeContent content(*demo);
    // The seventh panel button is FIRST_PANEL_BUTTON_ROOT + 6, counting from + 0.
    const trellis::Rect last = demo->item_geometry(DemoComponent::FIRST_PANEL_BUTTON_ROOT + 6);
    // The centre of its rectangle; a rectangle at x 100 with width 60 gives x 130.
    const trellis::Point point{last.x + last.width / 2, last.y + last.height / 2};
    for (auto _ : state)
        benchmark::DoNotOptimize(content.touch_area_at(point));
}
BENCHMARK(BM_HitTestOnTheLastButton);

void BM_HitTestOnNothing(benchmark::State& state) {
    auto demo = make_window();
    trellis::ItemTreeContent content(*demo);
    // The point is 10 pixels in from the right and top edges of the 400 x 300 window.
    for (auto _ : state)
        benchmark::DoNotOptimize(content.touch_area_at(trellis::Point{390, 10}));
}
BENCHMARK(BM_HitTestOnNothing);

void BM_PointerClick(benchmark::State& state) {
    auto demo = make_window();
    trellis::ItemTreeContent content(*demo);
    int clicks = 0;
    // The callback counts by reference into a local of this function.
    demo->start.clicked = [&] { ++clicks; };
    const trellis::Rect start = demo->item_geometry(DemoComponent::START_ROOT);
    // A point 10 pixels inside the start button's top-left corner; press and release both land
    // there.
    const trellis::Point point{start.x + 10, start.y + 10};
    for (auto _ : state) {
        content.pointer_pressed(point);
        content.pointer_released(point);
    }
    // Using the count after the loop keeps the callback's work from being dropped.
    benchmark::DoNotOptimize(clicks);
}
BENCHMARK(BM_PointerClick);

} // namespace
