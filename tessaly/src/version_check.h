// The version check: asks the synthesizer for its firmware version on its own thread.
#pragma once

#include "tessaly_ui/updater_window.h"

namespace tessaly {

// The body of the version-check thread; it owns its handle to the window.
void check_synth_version(WeakWindowHandle window);

} // namespace tessaly
