#include <csignal>
#include <cstdlib>

#include "startup.h"
#include "support/fatal.h"

int main() {
    // A write to a closed standard error (or any closed pipe) fails with EPIPE instead of ending
    // the process: a record that cannot be written is lost, and the program goes on.
    std::signal(SIGPIPE, SIG_IGN);
    support::install_fatal_hook();
    int exit_code = support::run_ui_thread(tessaly::run_application);
    // Detached threads may still be running: end the process here rather than run static
    // destructors underneath them. Every log record has already been written.
    std::_Exit(exit_code);
}
