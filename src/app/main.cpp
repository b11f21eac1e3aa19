#include "app/startup.h"

int main(int argc, char** argv) { return zolt::run_program(argc, argv); }
