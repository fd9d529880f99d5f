// Entry point of the watchdog. It takes no arguments: any argument (a "--help", a typo) gets the usage and
// exit code 2, and nothing is checked or killed. Otherwise it prints nothing; on Windows it is a
// GUI-subsystem program so that a scheduler starting it opens no console window.
#include "pidwatch.hpp"

#ifdef _WIN32
#include <windows.h>

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR command_line, int) {
    if (command_line != nullptr && *command_line != '\0') return zarn::pidwatch::refuse_arguments();
    return zarn::pidwatch::run_watchdog();
}
#else
int main(int argc, char**) {
    if (argc > 1) return zarn::pidwatch::refuse_arguments();
    return zarn::pidwatch::run_watchdog();
}
#endif
