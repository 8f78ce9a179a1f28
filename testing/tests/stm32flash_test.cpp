// The simulated boot loader against stm32flash, an independent implementation of the host side
// of the same protocol, over a real pseudo-terminal in real time.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "testing/pty_link.h"
#include "testing/stm32_boot_loader.h"

// Declared here so that posix_spawn can pass this process's own environment on to the spawned
// tool.
extern char** environ;

namespace testing_support {
namespace {

constexpr const char* STM32FLASH = "/usr/bin/stm32flash";

using Bytes = std::vector<std::uint8_t>;

struct ToolRun {
    int status = -1;
    std::string output;
};

// Runs the program named by args[0] with the whole vector as its argv, sends both its standard
// output and its standard error into `log`, waits for it, and returns its wait status together
// with the log's text. If the spawn fails, status stays -1 and the output is whatever the log
// holds.
ToolRun run_tool(std::vector<std::string> args, const std::filesystem::path& log) {
    std::vector<char*> argv;
    // args is taken by value so that data() yields writable char pointers, which live until the
    // spawn has returned.
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // In the child, descriptor 1 is opened on the log first and only then duplicated onto 2; in
    // the other order, standard error would get the parent's standard output.
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = 0;
    ToolRun result;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0)
        waitpid(pid, &result.status, 0);
    posix_spawn_file_actions_destroy(&actions);
    std::ifstream in(log);
    result.output.assign(std::istreambuf_iterator<char>(in), {});
    return result;
}

// The parameter is the image size in bytes. Each instance works in a temporary folder named after
// this process and that size, so parallel runs and the two sizes never share files.
class Stm32flashTest : public ::testing::TestWithParam<std::size_t> {
protected:
    void SetUp() override {
        ASSERT_TRUE(std::filesystem::exists(STM32FLASH)) << "scripts/bootstrap installs stm32flash";
        folder_ =
            std::filesystem::temp_directory_path() /
            ("orvane-stm32flash-" + std::to_string(::getpid()) + "-" + std::to_string(GetParam()));
        std::filesystem::create_directories(folder_);
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }

    std::filesystem::path folder_;
};

TEST_P(Stm32flashTest, WritesAndVerifiesAnImageThatThenFillsTheFlash) {
    Bytes image(GetParam());
    // Seeding with the size makes each instance's image the same on every run, so a failure can be
    // repeated.
    std::mt19937 random(static_cast<unsigned>(GetParam()));
    for (std::uint8_t& byte : image)
        byte = std::uint8_t(random());
    const std::filesystem::path file = folder_ / "image.bin";
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()), static_cast<long>(image.size()));

    FlashModel flash;
    Stm32BootLoader loader(flash);
    SimulatedSerialDevice device;
    device.set_peer(&loader);
    ToolRun result;
    {
        // The link exists only in this scope, so its thread has stopped before the flash model is
        // read below.
        PtyLink link(device);
        // stm32flash gets 115200 baud and 8n1 framing, writes the image file, verifies it, and
        // talks to the pseudo-terminal's path.
        result = run_tool(
            {STM32FLASH, "-b", "115200", "-m", "8n1", "-w", file.string(), "-v", link.path()},
            folder_ / "stm32flash.log");
    } // the link's thread has ended: the flash is ours to look at
    ASSERT_TRUE(WIFEXITED(result.status) && WEXITSTATUS(result.status) == 0) << result.output;
    EXPECT_EQ(flash.image(image.size()), image);

    // It erased exactly the pages the image needs, and every write was taken.
    const std::size_t pages = (image.size() + FlashModel::PAGE_SIZE - 1) / FlashModel::PAGE_SIZE;
    for (unsigned page = 0; page < FlashModel::PAGE_COUNT; ++page)
        EXPECT_EQ(flash.erase_count(page), page < pages ? 1u : 0u) << "page " << page;
    for (const BootOperation& op : loader.operations())
        EXPECT_TRUE(op.acknowledged) << "command " << int(op.command) << ": " << op.refusal;
}

// Each instance is named by its size in KiB, so the two run as "40KiB" and "500KiB".
INSTANTIATE_TEST_SUITE_P(Images, Stm32flashTest,
                         ::testing::Values(std::size_t{40 * 1024}, std::size_t{500 * 1024}),
                         [](const auto& info) {
                             return std::to_string(info.param / 1024) + "KiB";
                         });

} // namespace
} // namespace testing_support
