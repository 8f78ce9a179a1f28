// The updater's window as the program opens it, on the real SDL back end, left on "Connecting."
// for as long as it runs: no version check ever answers. bench_startup watches what the
// animation costs from outside.
#include "tessaly_ui/updater_window.h"
#include "trellis/backends/sdl.h"

int main() {
    auto sdl = trellis::SdlPlatform::create();
    if (!sdl || !trellis::install_platform(std::move(*sdl)))
        return 1;
    auto window = tessaly::UpdaterWindow::create();
    if (!window)
        return 1;
    window->set_new_version("1.3.1");
    return window->run() ? 0 : 1;
}
