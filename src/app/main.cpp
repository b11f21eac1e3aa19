#include "app/cli.h"
#include "app/startup.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
    zolt::platform::attach_console();
    // A command word runs without a window (and needs no display).
    if (auto rc = zolt::run_command(argc, argv)) return *rc;
    return zolt::run_program(argc, argv);
}
