#include <cstdlib>

#include "startup.h"
#include "support/fatal.h"

int main() {
    support::install_fatal_hook();
    int exit_code = support::run_ui_thread(tessaly::run_application);
    // Detached threads may still be running: end the process here rather than run static
    // destructors underneath them. Every log record has already been written.
    std::_Exit(exit_code);
}
