#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "startup.h"
#include "support/fatal.h"
#include "tessaly_firmware/firmware_bundle.h"
#include "tessaly_ui/updater_window.h"
#include "testing/scoped_simulated_orvane.h"
#include "trellis/backends/headless.h"

namespace {

using ::testing::ExitedWithCode;

// The whole program in a child process, with a synth whose UI board takes its time: Start is
// pressed, and the window is closed while the update worker waits on the serial port.
[[noreturn]] void close_window_during_update() {
    auto platform = std::make_unique<trellis::HeadlessPlatform>();
    trellis::HeadlessPlatform& headless = *platform;
    if (!trellis::install_platform(std::move(platform)))
        std::_Exit(2);
    testing_support::OrvaneConfig config;
    config.usb_hash = tessaly::UPDATER_VERSION_HASH;
    config.ui_hash = config.voice_hash = config.usb_hash;
    config.voice_update_image.assign(tessaly::VOICE_UPDATE_FIRMWARE_IMAGE.begin(),
                                     tessaly::VOICE_UPDATE_FIRMWARE_IMAGE.end());
    static testing_support::ScopedSimulatedOrvane synth(config);
    synth->ui_peer_faults().at(testing_support::UiStep::Ready, 0,
                               testing_support::Fault::slow(std::chrono::seconds(30)));

    // Once the version is known, press Start; once the worker is in stage 3, close.
    std::thread user([&headless] {
        for (int i = 0; i < 20'000; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (!synth->ui_peer_sessions().empty())
                break;
        }
        trellis::post([&headless] {
            headless.inject_close_request(*trellis::installed_platform()->windows().at(0));
        });
    });
    user.detach();
    std::thread starter([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        trellis::post([] {
            auto* native = trellis::installed_platform()->windows().at(0);
            auto& record =
                dynamic_cast<tessaly::ui_detail::UpdaterWindowRecord&>(*native->content());
            record.start_clicked.call();
        });
    });
    starter.detach();
    std::_Exit(support::run_ui_thread(tessaly::run_window));
}

TEST(Shutdown, ClosingTheWindowDuringAnUpdateEndsTheProgramWithZero) {
    EXPECT_EXIT(close_window_during_update(), ExitedWithCode(0), "");
}

} // namespace
