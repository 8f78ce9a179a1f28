#include <cerrno>
#include <csignal>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "handlers.h"
#include "support/thread.h"

extern char** environ;

namespace tessaly {
namespace {

// Closes the spawn's attributes and file actions on every path out.
struct SpawnSettings {
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_t actions;
    bool ready = false;

    SpawnSettings() {
        if (posix_spawnattr_init(&attributes) != 0)
            return;
        if (posix_spawn_file_actions_init(&actions) != 0) {
            posix_spawnattr_destroy(&attributes);
            return;
        }
        ready = true;
    }
    ~SpawnSettings() {
        if (!ready)
            return;
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    SpawnSettings(const SpawnSettings&) = delete;
    SpawnSettings& operator=(const SpawnSettings&) = delete;
};

} // namespace

// xdg-open hands the address to the desktop's browser. Without a desktop it recognises it runs
// the browser in the foreground, so it is not waited for here: the window would stop answering
// until the browser is closed. A worker of its own collects it when it ends.
bool open_url(const std::string& url) {
    char program[] = "xdg-open";
    std::string address = url;
    char* argv[] = {program, address.data(), nullptr};
    SpawnSettings settings;
    if (!settings.ready)
        return false;
    // The program ignores SIGPIPE; the browser and its helpers get the usual handling back.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    // The browser outlives the program: a descriptor it inherited (the serial port, the log,
    // one a library opened without close-on-exec) would stay open with it. The C library closes
    // them in the child, between fork and exec.
    if (posix_spawnattr_setsigdefault(&settings.attributes, &defaults) != 0 ||
        posix_spawnattr_setflags(&settings.attributes, POSIX_SPAWN_SETSIGDEF) != 0 ||
        posix_spawn_file_actions_addclosefrom_np(&settings.actions, STDERR_FILENO + 1) != 0)
        return false;
    pid_t child = 0;
    if (posix_spawnp(&child, program, &settings.actions, &settings.attributes, argv, environ) != 0)
        return false;
    // Without a thread to wait for it the ended opener stays a zombie while the program runs;
    // the result is of no use to anyone.
    (void)support::spawn_worker([child] {
        while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
        }
    });
    return true;
}

} // namespace tessaly
