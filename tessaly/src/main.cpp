#include <csignal>
#include <cstdlib>

#include "startup.h"
#include "support/fatal.h"

int main() {
    // Started from the desktop's menu, standard error may be a pipe or journal stream that
    // nobody reads any more; a write there (ours, or a library's) must fail, not end the
    // program in the middle of an update. Windows has no such signal: the write just fails.
#ifdef SIGPIPE
    std::signal(SIGPIPE, SIG_IGN);
#endif
    support::install_fatal_hook();
    int exit_code = support::run_ui_thread(tessaly::run_application);
    // Detached threads may still be running: end the process here rather than run static
    // destructors underneath them. Every log record has already been written.
    std::_Exit(exit_code);
}
