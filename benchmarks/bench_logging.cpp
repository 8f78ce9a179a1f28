#include <benchmark/benchmark.h>

#include <filesystem>
#include <unistd.h>

#include "support/file_logger.h"
#include "support/log.h"

namespace {
constexpr std::string_view LOG_TARGET = "bench";

// A disabled level must cost a comparison and nothing else.
void disabled_record(benchmark::State& state) {
    support::log::set_logger(nullptr);
    for (auto _ : state)
        LOG_TRACE("value {} and {}", 42, "text");
}
BENCHMARK(disabled_record);

// One record through the file logger: format, one write() under the lock.
void file_record(benchmark::State& state) {
    auto path = std::filesystem::temp_directory_path() /
                ("bench-log-" + std::to_string(::getpid())) / "bench.log";
    auto logger = support::log::FileLogger::open(path);
    if (!logger) {
        state.SkipWithError("cannot open the log file");
        return;
    }
    support::log::set_logger(logger->get());
    for (auto _ : state)
        LOG_DEBUG("Setting status to {}", "Programming...");
    support::log::set_logger(nullptr);
    logger->reset();
    std::filesystem::remove_all(path.parent_path());
}
BENCHMARK(file_record);

} // namespace
