// One writer per instance at a time, across every copy of the program: a lease item per instance
// in the register table, taken by a conditional put and given a short expiry. The lease also
// carries the allow-list read before the Close, so that a copy which finds the lease of a holder
// that never finished can put that list back first.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "firewall/port_rule.h"

namespace zolt {

class RecordTable;

struct LeaseTiming {
    // Long enough for a whole update with slow answers; a dead holder blocks others this long.
    std::chrono::milliseconds ttl{45000};
    // How long a copy waits for another holder before it gives up.
    std::chrono::milliseconds wait{10000};
    std::chrono::milliseconds poll{500};
};

struct Lease {
    RecordTable* table = nullptr;  // null: no lease held (unguarded)
    std::string instance;
    std::string holder;  // random, one per action
    LeaseTiming timing;
    std::optional<PortRule> journal;  // written to the lease
};

enum class LeaseState { held, busy, unguarded };

struct LeaseTake {
    LeaseState state = LeaseState::unguarded;
    std::string why;               // busy or unguarded: the reason
    std::optional<PortRule> left;  // the list a holder that never finished recorded
};

// The item id of the instance's lease.
std::string lease_id(const std::string& instance);

// Takes the instance's lease, waiting while a live one is held by someone else. A register that
// cannot be reached (or refuses) gives `unguarded`; a live lease still held after timing.wait
// gives `busy`. An expired lease, or one with missing or odd attributes, is taken over.
LeaseTake take_lease(RecordTable& table, const std::string& instance, Lease& lease,
                     const LeaseTiming& timing = {});

// Records the list read before the Close and renews the expiry. False when another copy has
// taken the lease meanwhile (nothing must be written then); a register failure is printed and
// the update goes on without a journal.
bool write_journal(Lease& lease, const PortRule& before);

// Gives the lease back. With keep_journal (the final state is not known to be right) the lease is
// left expired with its journal, so that the next copy restores the recorded list at once.
void release_lease(Lease& lease, bool keep_journal);

// The journal's text form and back (nullopt when it is not one).
std::string journal_text(const PortRule& rule);
std::optional<PortRule> journal_from_text(const std::string& text);

}  // namespace zolt
