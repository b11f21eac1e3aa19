// The widget tests' own Program (app/program.h): made from test::settings() once the peers are up,
// and handed to the window's actions.
#pragma once

#include <memory>

#include "app/program.h"
#include "app/window.h"
#include "support/services.h"

namespace zolt::test {

inline std::unique_ptr<Program>& program_slot() {
    static std::unique_ptr<Program> slot;
    return slot;
}

// Makes the Program afresh from test::settings() (after a change of the settings or of the
// environment the clients read) and hands it to the window; no action may be running.
inline Program& renew_program() {
    set_program(nullptr);
    program_slot().reset();
    program_slot() = std::make_unique<Program>(settings());
    set_program(program_slot().get());
    return *program_slot();
}

inline void drop_program() {
    set_program(nullptr);
    program_slot().reset();
}

}  // namespace zolt::test
