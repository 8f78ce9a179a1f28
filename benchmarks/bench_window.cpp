// The updater window's own cost: a redraw and a hit test read every place from the layout
// caches, so neither solves a layout; a new status solves one column and measures one text.
#include <benchmark/benchmark.h>

#include <memory>

#include "tessaly_ui/updater_window.h"
#include "tessaly_ui/window_item_tree.h"
#include "testing/scoped_platform.h"
#include "trellis/backends/headless.h"
#include "trellis/canvas.h"

namespace {

using tessaly::UpdaterWindow;
namespace node = tessaly::ui_detail::node;

struct Window {
    testing_support::ScopedPlatform platform{std::make_unique<trellis::HeadlessPlatform>()};
    UpdaterWindow window = std::move(*UpdaterWindow::create());

    explicit Window(tessaly::UpdateState state) {
        window.set_current_version("1.3.0");
        window.set_new_version("1.3.1");
        window.set_state(state);
        window.set_status("Programming...");
        window.set_progress(0.4f);
    }
};

void BM_WindowRedraw(benchmark::State& state) {
    Window w(tessaly::UpdateState::Ready);
    trellis::OffscreenCanvas target(400, 300);
    for (auto _ : state) {
        w.window.record().content.draw(target.canvas());
        benchmark::DoNotOptimize(target.pixel(0, 0));
    }
}
BENCHMARK(BM_WindowRedraw)->Unit(benchmark::kMicrosecond);

void BM_WindowHitTestOnExit(benchmark::State& state) {
    Window w(tessaly::UpdateState::Ready);
    auto& record = w.window.record();
    const trellis::Rect row = record.item_geometry(node::BUTTON_ROW);
    const trellis::Rect exit = record.item_geometry(node::EXIT_BUTTON);
    const trellis::Point point{row.x + exit.x + exit.width / 2, row.y + exit.y + exit.height / 2};
    for (auto _ : state)
        benchmark::DoNotOptimize(record.content.touch_area_at(point));
}
BENCHMARK(BM_WindowHitTestOnExit);

// What one progress report costs the UI thread: a new status, then the frame that shows it.
void BM_WindowNewStatusAndRedraw(benchmark::State& state) {
    Window w(tessaly::UpdateState::Updating);
    trellis::OffscreenCanvas target(400, 300);
    bool odd = false;
    for (auto _ : state) {
        w.window.set_status((odd = !odd) ? "Erasing..." : "Programming...");
        w.window.record().content.draw(target.canvas());
        benchmark::DoNotOptimize(target.pixel(0, 0));
    }
}
BENCHMARK(BM_WindowNewStatusAndRedraw)->Unit(benchmark::kMicrosecond);

} // namespace
