// Runs stm32flash, the reference boot-loader client, for the benchmarks that put the engine's
// voice programming next to it on the same link.
#pragma once

#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace bench {

inline constexpr const char* STM32FLASH = "/usr/bin/stm32flash";

// Writes `image_file` through the boot loader on `port_name` (115200 baud, 8N1) with its output
// thrown away. Returns how long the tool took, or nothing when it could not run or failed.
inline std::optional<std::chrono::duration<double>>
time_stm32flash_write(const std::filesystem::path& image_file, const std::string& port_name) {
    std::vector<std::string> args{STM32FLASH,          "-b",     "115200", "-m", "8n1", "-w",
                                  image_file.string(), port_name};
    std::vector<char*> argv;
    for (auto& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = 0;
    int status = -1;
    const auto start = std::chrono::steady_clock::now();
    if (posix_spawn(&pid, STM32FLASH, &actions, nullptr, argv.data(), environ) == 0)
        waitpid(pid, &status, 0);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    posix_spawn_file_actions_destroy(&actions);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::nullopt;
    return took;
}

} // namespace bench
