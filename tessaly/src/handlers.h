// The window's four button handlers, registered by start-up.
#pragma once

#include "tessaly_ui/updater_window.h"

namespace tessaly {

void on_start_clicked(const WeakWindowHandle& window);
void on_exit_clicked(const WeakWindowHandle& window);
void open_website();
void open_release_notes();

} // namespace tessaly
