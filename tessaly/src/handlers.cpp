#include "handlers.h"

namespace tessaly {

// The update worker and the web pages arrive with their own changes; until then the buttons
// do nothing.
void on_start_clicked(const WeakWindowHandle& /*window*/) {}
void on_exit_clicked(const WeakWindowHandle& /*window*/) {}
void open_website() {}
void open_release_notes() {}

} // namespace tessaly
