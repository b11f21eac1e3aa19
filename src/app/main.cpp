#include "app/startup.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
    zolt::platform::attach_console();
    return zolt::run_program(argc, argv);
}
