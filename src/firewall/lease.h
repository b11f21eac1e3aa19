// One writer per instance at a time, across every copy of the program: a lease item per instance
// in the register table, taken by a conditional write and given a short expiry, judged by the
// services' clock. The same item keeps what the instance's rule is meant to hold: `intended`,
// what the last complete update meant to leave, and while an update is under way (or has
// requests that may still be carried out) its `journal`, the rule it means to leave now.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "firewall/port_rule.h"
#include "register/records.h"

namespace zolt {

class RecordTable;

struct LeaseTiming {
    // A dead holder blocks others this long; a live one renews it every `renew` while its
    // update runs (LeaseKeeper), so it need not cover a whole update with slow answers.
    std::chrono::milliseconds ttl{15000};
    std::chrono::milliseconds renew{5000};
    // How long a copy waits for another holder, or for a register answering with errors.
    std::chrono::milliseconds wait{10000};
    std::chrono::milliseconds poll{500};
    // How long after it was signed a request may still be carried out: the services refuse a
    // signature more than five minutes from their clock, so nothing lands later than this.
    std::chrono::milliseconds landing{300000};
    // How long a read of the rule may lag a write; a read that disagrees with what the register
    // says is read again after this before anything is decided on it.
    std::chrono::milliseconds read_lag{2000};
    // How long after the update that added it a range the rule lacks is put back: a read may
    // still lag that write. Past it, what two reads agree on is the truth (an outside removal).
    std::chrono::milliseconds put_back{60000};
    // How often a copy whose request may still land reads the rule to repair what it changed.
    std::chrono::milliseconds watch_poll{3000};
};

// When each range was last added by this program, by the services' clock (Unix ms).
using AddedAt = std::map<std::string, std::int64_t>;

struct Lease {
    RecordTable* table = nullptr;  // null: no lease held (unguarded)
    std::string instance;
    std::string holder;  // random, one per action
    LeaseTiming timing;
    std::optional<PortRule> journal;   // on the lease item now
    std::optional<PortRule> found;     // the unfinished journal the lease was taken with
    bool journal_written = false;      // by this holder
    AddedAt added_at;                  // as the register had it, then with this update's additions
    AddedBy added_by;                  // the same, for who added each range
    std::string adder;                 // who this update's adds are from; empty: not recorded
    Ranges adds;                       // the ranges this update adds
    std::int64_t clock_offset_ms = 0;  // the services' clock minus ours, when taken
};

// Keeps a held lease alive while its update runs: renews the expiry every timing.renew from a
// thread of its own (nothing is sent for an update shorter than that), until stopped or the
// lease is lost.
class LeaseKeeper {
public:
    explicit LeaseKeeper(const Lease& lease);
    ~LeaseKeeper();
    LeaseKeeper(const LeaseKeeper&) = delete;
    LeaseKeeper& operator=(const LeaseKeeper&) = delete;
    void stop();  // waits for a renewal under way

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
};

// The lease of an update that ended well, given back when the last owner of this lets go of it
// (after the outcome is shown), and renewed meanwhile. give_back gets the lease to give back.
class LeaseBack {
public:
    LeaseBack(const Lease& lease, std::function<void(Lease&)> give_back);
    ~LeaseBack();
    LeaseBack(const LeaseBack&) = delete;
    LeaseBack& operator=(const LeaseBack&) = delete;

private:
    Lease lease_;
    std::function<void(Lease&)> give_back_;
    LeaseKeeper keeper_;
};

// failing: the register answers, but with errors (or refuses), for longer than timing.wait.
enum class LeaseState { held, busy, failing, unguarded };

struct LeaseTake {
    LeaseState state = LeaseState::unguarded;
    std::string why;  // busy, failing or unguarded: the reason
    // Where the update starts: the journal of an update that did not finish, else what the last
    // complete update meant. Nullopt when the register knows neither.
    std::optional<PortRule> meant;
    bool unfinished = false;  // `meant` is an unfinished update's journal
    // The unfinished journal was written recently enough that a request of its update may
    // still land, or a read still lag it: its ranges are put back whatever their age.
    bool journal_fresh = false;
    // Requests of this copy's earlier update that may still be carried out until then.
    std::optional<std::chrono::steady_clock::time_point> pending_until;
    // The register's refusal, for its request id and message.
    std::exception_ptr cause = nullptr;
    // busy: the holder is repairing the rule after a late request (its watch).
    bool repairing = false;
};

// The item id of the instance's lease.
std::string lease_id(const std::string& instance);

// Now by the services' clock, as the register's answers tell it, in Unix milliseconds.
std::int64_t service_now_ms(RecordTable& table);

// Takes the instance's lease, waiting while a live one is held by someone else. A register that
// cannot be reached gives `unguarded`; one answering with errors for longer than timing.wait, or
// refusing, gives `failing`; a live lease still held after timing.wait gives `busy`. An expired
// lease, one with missing or odd attributes, or this copy's own (an answer lost, or requests
// left pending) is taken over.
// A lease left held only because requests may still land (leave_lease with a hold) is marked
// `watchUntil`: another copy may take it over, and then carries the watch on (pending_until).
// repair: the lease is taken by a watch to repair the rule (`repairing`, which a copy that finds
// the lease busy and the port closed names).
LeaseTake take_lease(RecordTable& table, const std::string& instance, Lease& lease,
                     const LeaseTiming& timing = {}, bool repair = false);

// Records the rule the update means to leave (and when, and by lease.adder, `adds` were added)
// and renews the
// expiry. False when another copy has taken the lease meanwhile (nothing must be written then).
// A register failure throws: nothing is changed that is not recorded.
bool write_journal(Lease& lease, const PortRule& meant, const Ranges& adds = {});

// The update is complete and nothing of it can land any more: `meant` becomes what the register
// says the rule should hold, and the lease is free.
void finish_lease(Lease& lease, const PortRule& meant);

// The update is not known to be complete: the journal says `meant`, and the lease stays this
// copy's for `hold` (the time its requests may still land; zero lets the next copy in at once).
void leave_lease(Lease& lease, const PortRule& meant, std::chrono::milliseconds hold);

// Whether the instance's lease is `holder`'s; true when its item cannot be read (the holder's
// next take of the lease decides then).
bool lease_held_by(RecordTable& table, const std::string& instance, const std::string& holder);

// Remembers that this copy holds the instance's lease as `holder` until then, so that its next
// take goes in at once (a watch's repair).
void remember_pending(const std::string& instance, const std::string& holder,
                      std::chrono::steady_clock::time_point until);

// Gives the lease back without anything written to the rule: the register's record of the rule
// stays, and so does the journal the lease was taken with. With keep_journal the journal is
// left as it is now, expired, so that the next copy starts from it.
void release_lease(Lease& lease, bool keep_journal);

// The journal's text form and back (nullopt when it is not one).
std::string journal_text(const PortRule& rule);
std::optional<PortRule> journal_from_text(const std::string& text);

}  // namespace zolt
