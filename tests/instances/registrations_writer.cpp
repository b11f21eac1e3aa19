// Another copy of the program on the same data folder, for the registrations test: adds or drops
// registrations one at a time, as Add and Connect do.
//   registrations_writer FILE add|forget KEY PREFIX COUNT
#include <exception>
#include <iostream>
#include <string>

#include "instances/registrations.h"

int main(int argc, char** argv) {
    if (argc != 6) {
        std::cerr << "usage: registrations_writer FILE add|forget KEY PREFIX COUNT\n";
        return 2;
    }
    const std::string mode = argv[2], key = argv[3], prefix = argv[4];
    const int count = std::stoi(argv[5]);
    try {
        for (int i = 0; i < count; ++i) {
            const std::string id = prefix + std::to_string(i);
            if (mode == "add")
                zolt::remember_registration(argv[1], key, id);
            else
                zolt::forget_registration(argv[1], key, id);
        }
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
    return 0;
}
