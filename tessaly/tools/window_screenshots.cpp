// Draws the updater window in each of its four states, light and dark, with the headless back
// end (the same software drawing as on screen) and writes them as PNG files:
//   window_screenshots DIR          ->  DIR/window-{ready,updating,done,failed}-{light,dark}.png
//   window_screenshots DIR SCALE    ->  the same at SCALE (1.5, 2), named
//   ...-{light,dark}-SCALEx.png
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "tessaly_firmware/firmware_bundle.h"
#include "tessaly_ui/updater_window.h"
#include "trellis/backends/headless.h"
#include "update_worker.h"

namespace {

struct Shot {
    const char* name;
    void (*set_up)(const tessaly::UpdaterWindow&);
};

// What the window shows at these moments of a real run.
constexpr Shot SHOTS[] = {
    {"ready", [](const tessaly::UpdaterWindow&) {}},
    {"updating",
     [](const tessaly::UpdaterWindow& w) {
         w.set_state(tessaly::UpdateState::Updating);
         w.set_stage(3);
         w.set_status("Programming...");
         w.set_progress(0.62f);
     }},
    {"done", [](const tessaly::UpdaterWindow& w) { w.set_state(tessaly::UpdateState::Done); }},
    {"failed",
     [](const tessaly::UpdaterWindow& w) {
         w.set_error_message(std::string(tessaly::CONNECTION_ERROR_TEXT));
         w.set_state(tessaly::UpdateState::Failed);
     }},
};

struct Scheme {
    const char* name;
    trellis::ColorScheme scheme;
};
constexpr Scheme SCHEMES[] = {{"light", trellis::ColorScheme::Light},
                              {"dark", trellis::ColorScheme::Dark}};

bool draw_on(trellis::HeadlessPlatform& headless, const std::filesystem::path& dir,
             const Shot& shot, const Scheme& scheme, const std::string& suffix) {
    auto window = tessaly::UpdaterWindow::create();
    if (!window) {
        std::fprintf(stderr, "window: %s\n", window.error().debug_text().c_str());
        return false;
    }
    window->set_current_version("1.2.0");
    window->set_new_version(std::string(tessaly::FIRMWARE_VERSION));
    shot.set_up(*window);
    auto& native = static_cast<trellis::HeadlessWindow&>(window->native_window());
    const std::filesystem::path path =
        dir / (std::string("window-") + shot.name + "-" + scheme.name + suffix + ".png");
    if (auto shown = native.show(); !shown) {
        std::fprintf(stderr, "show: %s\n", shown.error().debug_text().c_str());
        return false;
    }
    // One turn of the loop lays the window out and draws it.
    if (auto stepped = headless.step(); !stepped) {
        std::fprintf(stderr, "draw: %s\n", stepped.error().debug_text().c_str());
        return false;
    }
    if (auto saved = native.save_png(path.string()); !saved) {
        std::fprintf(stderr, "%s: %s\n", path.string().c_str(), saved.error().debug_text().c_str());
        return false;
    }
    return true;
}

// Each picture gets a platform of its own; its window is gone before the platform goes.
bool draw(const std::filesystem::path& dir, const Shot& shot, const Scheme& scheme, float scale,
          const std::string& suffix) {
    auto platform = std::make_unique<trellis::HeadlessPlatform>(scheme.scheme, scale);
    trellis::HeadlessPlatform& headless = *platform;
    (void)trellis::exchange_platform(std::move(platform));
    const bool drawn = draw_on(headless, dir, shot, scheme, suffix);
    (void)trellis::exchange_platform(nullptr);
    return drawn;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: %s DIR [SCALE]\n", argv[0]);
        return 2;
    }
    const std::filesystem::path dir = argv[1];
    float scale = trellis::DEFAULT_SCALE;
    std::string suffix;
    if (argc == 3) {
        const std::string_view text = argv[2];
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), scale);
        if (error != std::errc() || end != text.data() + text.size() ||
            trellis::usable_scale(scale) != scale) {
            std::fprintf(stderr, "%s: not a scale from %g to %g\n", argv[2],
                         static_cast<double>(trellis::MIN_SCALE),
                         static_cast<double>(trellis::MAX_SCALE));
            return 2;
        }
        suffix = "-" + std::string(text) + "x";
    }
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) {
        std::fprintf(stderr, "%s: %s\n", dir.string().c_str(), ec.message().c_str());
        return 1;
    }
    for (const Scheme& scheme : SCHEMES)
        for (const Shot& shot : SHOTS)
            if (!draw(dir, shot, scheme, scale, suffix))
                return 1;
    return 0;
}
