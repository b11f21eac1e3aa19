// The widget tests' own Program (app/program.h) and window: the Program made from
// test::settings() once the peers are up, and handed to the window the test opens.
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

// The window the test has open (test::build_main_window, test::open_main_window); null before.
inline std::unique_ptr<MainWindow>& window_slot() {
    static std::unique_ptr<MainWindow> slot;
    return slot;
}

// The Program the test's actions use: the open window's, and the next window's.
inline Program*& current_program() {
    static Program* current = nullptr;
    return current;
}

inline void set_program(Program* given) {
    current_program() = given;
    if (window_slot()) window_slot()->set_program(given);
}

inline Program& program() {
    if (!current_program()) throw std::logic_error("the test has no Program");
    return *current_program();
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

// The peers for a whole test program (from initTestCase), and a Program made on them.
inline std::unique_ptr<Services> start_peers() {
    auto peers = std::make_unique<Services>();
    renew_program();
    return peers;
}

// The end of start_peers (in cleanupTestCase): the Program goes first, then the peers.
inline void stop_peers(std::unique_ptr<Services>& peers) {
    drop_program();
    peers.reset();
}

// Clears the peers' logs and faults, then deletes every item of the register (records and
// leases) through the program's table.
inline void clear_peers_and_register(Services& peers) {
    peers.reset();
    for (const auto& i : peers.items()) program().table.delete_record(i["id"]["S"]);
}

}  // namespace zolt::test
