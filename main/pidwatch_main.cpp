// Entry point of the watchdog. It takes no arguments and prints nothing; on Windows it is a GUI-subsystem
// program so that a scheduler starting it opens no console window.
#include "pidwatch.hpp"

#ifdef _WIN32
#include <windows.h>

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    return zarn::pidwatch::run_watchdog();
}
#else
int main() {
    return zarn::pidwatch::run_watchdog();
}
#endif
