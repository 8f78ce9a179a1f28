#include <benchmark/benchmark.h>

#include <string>

#include "trellis/change_tracker.h"
#include "trellis/property.h"

namespace {

using trellis::Property;

void property_get(benchmark::State& state) {
    Property<int> value{1};
    for (auto _ : state)
        benchmark::DoNotOptimize(value.get());
}
BENCHMARK(property_get);

// Alternating values: every write is a real change with no dependents to mark.
void property_set_changed(benchmark::State& state) {
    Property<float> progress{0.0F};
    float next = 0.0F;
    for (auto _ : state) {
        next = next == 0.0F ? 0.5F : 0.0F;
        progress.set(next);
    }
}
BENCHMARK(property_set_changed);

// The repeated status text and stage count of the update: an equal write costs a comparison.
void property_set_equal_text(benchmark::State& state) {
    Property<std::string> status{std::string("Programming...")};
    Property<std::string> line;
    line.set_binding([&] { return "3/4 " + status.get(); });
    line.get();
    const std::string same = "Programming...";
    for (auto _ : state) {
        status.set(same);
        benchmark::DoNotOptimize(line.get());
    }
}
BENCHMARK(property_set_equal_text);

// A status-line binding over three inputs, re-evaluated after each change.
void binding_reevaluation(benchmark::State& state) {
    Property<int> stage{1};
    Property<int> count{4};
    Property<std::string> status{std::string("Erasing...")};
    Property<std::string> line;
    line.set_binding([&] {
        return std::to_string(stage.get()) + "/" + std::to_string(count.get()) + " " + status.get();
    });
    int next = 1;
    for (auto _ : state) {
        next = next % 4 + 1;
        stage.set(next);
        benchmark::DoNotOptimize(line.get());
    }
}
BENCHMARK(binding_reevaluation);

// A change that reaches the renderer's tracker through two bindings: mark, check, re-evaluate.
void tracker_through_bindings(benchmark::State& state) {
    Property<int> state_value{0};
    Property<bool> panel_hidden;
    panel_hidden.set_binding([&] { return state_value.get() != 1; });
    Property<bool> button_enabled;
    button_enabled.set_binding([&] { return panel_hidden.get(); });
    trellis::ChangeTracker tracker;
    tracker.evaluate([&] { button_enabled.get(); });
    int next = 0;
    for (auto _ : state) {
        next ^= 1;
        state_value.set(next);
        if (tracker.needs_update())
            tracker.evaluate([&] { benchmark::DoNotOptimize(button_enabled.get()); });
    }
}
BENCHMARK(tracker_through_bindings);

} // namespace
