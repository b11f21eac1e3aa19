// zolt-cli.exe: the commands as a console program, which a console waits for.
#include "app/cli.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
    zolt::platform::attach_console();
    return zolt::run_console_program(argc, argv);
}
