// Holds wine's desktop for a whole test run: scripts/test-windows starts it as the first program
// of the run, with its output in the wine system log, and ends the run's wine by closing its
// standard input.
//
// The first program in a wine prefix starts wine's system processes (services and the ones it
// starts, and the desktop process explorer.exe /desktop for the first program that needs a
// desktop), and they inherit its standard error. CTest waits for a test's pipes to close, so a
// test that did so would last until the end of the run; and the desktop process ends a few
// seconds after the last program on the desktop, so the next program with a window would start
// another one on its own pipe. Started here, they write into the log, and this program keeps
// the desktop in use until the run ends.
//
// Prints "wine session ready" once the desktop is there; wine starts the system services
// before the first program's main, so they are up by then. Ends when its standard input closes,
// which also happens if the script that started it is killed: nothing of a run outlives it.
#include <windows.h>

#include <cstdio>

int main() {
    if (GetDesktopWindow() == nullptr) {
        std::printf("wine session: no desktop window\n");
        return 1;
    }
    std::printf("wine session ready\n");
    std::fflush(stdout);
    char buffer[256];
    DWORD count = 0;
    const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    while (ReadFile(input, buffer, sizeof buffer, &count, nullptr) && count > 0) {
    }
    return 0;
}
