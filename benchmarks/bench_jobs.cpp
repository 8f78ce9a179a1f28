#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <thread>

#include "testing/scoped_platform.h"
#include "trellis/backends/headless.h"
#include "trellis/platform.h"

namespace {

// A headless event loop running on a thread of its own, which plays the UI thread; the
// benchmark's thread plays the worker that posts.
class LoopThread {
public:
    LoopThread() : guard_(std::make_unique<trellis::HeadlessPlatform>()) {
        auto created = guard_.platform().create_window({40, 30, false});
        window_ = std::move(*created);
        (void)window_->show();
        thread_ = std::thread([this] { (void)guard_.platform().run_event_loop(); });
    }
    ~LoopThread() {
        (void)trellis::post([this] { window_->close_requested(); });
        thread_.join();
    }

private:
    testing_support::ScopedPlatform guard_;
    std::unique_ptr<trellis::NativeWindow> window_;
    std::thread thread_;
};

// From post() on the worker until the job runs on the loop's thread and the worker learns it.
void job_round_trip_latency(benchmark::State& state) {
    LoopThread loop;
    std::atomic<bool> ran = false;
    for (auto _ : state) {
        ran.store(false);
        (void)trellis::post([&ran] {
            ran.store(true);
            ran.notify_one();
        });
        ran.wait(false);
    }
}
BENCHMARK(job_round_trip_latency)->UseRealTime();

// A burst like the update's progress reports: post them all, wait for the last one.
void job_throughput(benchmark::State& state) {
    LoopThread loop;
    const auto burst = static_cast<int>(state.range(0));
    std::atomic<int> done = 0;
    for (auto _ : state) {
        done.store(0);
        for (int i = 0; i < burst; ++i)
            (void)trellis::post([&done, burst] {
                if (done.fetch_add(1) + 1 == burst)
                    done.notify_one();
            });
        for (int seen = done.load(); seen != burst; seen = done.load())
            done.wait(seen);
    }
    state.SetItemsProcessed(state.iterations() * burst);
}
BENCHMARK(job_throughput)->Arg(11'000)->UseRealTime();

} // namespace
