#include "firewall/allow_list.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "app/diagnostics.h"
#include "app/failure.h"
#include "aws/cancel.h"
#include "aws/dynamodb.h"
#include "aws/error.h"
#include "aws/json_rpc.h"
#include "aws/lightsail.h"
#include "aws/text.h"
#include "firewall/address.h"
#include "register/records.h"

namespace zolt {

namespace {

using nlohmann::json;
using Steady = std::chrono::steady_clock;

// A failed read of the rule, as the console puts it wherever it is read.
void report_read_failure(const std::exception& e) {
    print_line(std::string("Error fetching current CIDRs: ") + e.what());
    print_trace("get_current_cidrs", e);
}

// The failure of an update, its text ending with what port 443 admits now.
class UpdateFailed : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class Kind { connect, revoke };

// The key was refused PutInstancePublicPorts: from then on the program changes allow-lists with
// the Close and Open pair, which leaves the port closed between the two.
std::atomic<bool> put_refused{false};

bool refuses_put(const std::exception& e) {
    if (!aws::is_code(e, "AccessDeniedException")) return false;
    if (!put_refused.exchange(true))
        print_line(
            "⚠ The key may not call PutInstancePublicPorts: allow-lists are changed with "
            "CloseInstancePublicPorts and OpenInstancePublicPorts instead, which leave "
            "port 443 closed between the two; add lightsail:PutInstancePublicPorts to the "
            "key's policy");
    return true;
}

// A copy whose request may still land watches the rule in the background until it cannot: it
// reads the rule every timing.watch_poll and repairs it at once (one update of its own, under
// the same lease) when the port is closed, a range of the target is missing or a removed one is
// back; once the bound has passed and a read agrees, it gives the lease back. Each watch has its
// own clients, so that it outlives the action and shares no connection with the worker.
struct WatchPlan {
    std::string instance;
    std::string holder;
    PortRule target;
    Ranges removed;
    Steady::time_point until;
    LeaseTiming timing;
    aws::ClientConfig lightsail;
    aws::ClientConfig dynamo;
    std::string table;
};

struct Watch {
    WatchPlan plan;
    std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;
    std::thread thread;
};

// Never destroyed: a watch still running when the process ends (stop_watches not called) must not
// meet a destroyed registry, nor a joinable thread's destructor.
std::mutex& watches_mutex = *new std::mutex;
std::map<std::string, std::shared_ptr<Watch>>& watches =
    *new std::map<std::string, std::shared_ptr<Watch>>;

// The rule holds every range of the target and none of those taken off.
bool reaches(const PortRule& rule, const PortRule& target, const Ranges& removed) {
    if (!holds_all(rule, target)) return false;
    for (const auto& c : removed)
        if (rule_has(rule, c)) return false;
    return true;
}

void run_watch(Watch& w) {
    WatchPlan& plan = w.plan;
    aws::LightsailClient client(plan.lightsail);
    aws::DynamoDbClient dynamo(plan.dynamo);
    RecordTable table(dynamo, plan.table);
    int late_reads = 0;
    while (true) {
        {
            std::unique_lock lock(w.mutex);
            if (w.wake.wait_for(lock, plan.timing.watch_poll, [&] { return w.stopping; }))
                return;  // closing: the watch stays recorded in the register for the next copy
        }
        const bool past = Steady::now() >= plan.until;
        std::optional<PortRule> now;
        try {
            now = read_rule(client, plan.instance);
        } catch (const std::exception&) {
            if (past && ++late_reads > 3) return;  // the lease expires by itself
            continue;
        }
        if (reaches(*now, plan.target, plan.removed)) {
            if (!past) continue;
            Lease lease;
            lease.table = &table;
            lease.instance = plan.instance;
            lease.holder = plan.holder;
            lease.timing = plan.timing;
            finish_lease(lease, plan.target);
            return;
        }
        // Another copy took the lease over and carries the watch on.
        if (!lease_held_by(table, plan.instance, plan.holder)) return;
        print_line("🔧 A late request changed the allow-list of " + plan.instance +
                   "; setting it again to " + format_ranges(plan.target));
        remember_pending(plan.instance, plan.holder, plan.until);
        UpdateOptions options;
        options.table = &table;
        options.lease = plan.timing;
        options.lease.wait = std::chrono::milliseconds(0);
        options.watching = true;
        try {
            UpdateResult repaired =
                update_allow_list(client, plan.instance, {{}, plan.removed}, options);
            plan.until = std::max(plan.until, Steady::now() + repaired.pending);
        } catch (const std::exception& e) {
            print_line("❌ Repairing the allow-list of " + plan.instance + " failed: " + e.what() +
                       console_extras(describe_failure("watch", e)));
            print_trace("watch", e);
            if (!lease_held_by(table, plan.instance, plan.holder)) return;
        }
    }
}

// Stops this copy's watch of the instance, after a repair under way; the lease it holds stays
// this copy's (its next take goes in at once).
void hand_over_watch(const std::string& instance) {
    std::shared_ptr<Watch> w;
    {
        std::lock_guard lock(watches_mutex);
        auto it = watches.find(instance);
        if (it == watches.end()) return;
        w = it->second;
        watches.erase(it);
    }
    {
        std::lock_guard lock(w->mutex);
        w->stopping = true;
    }
    w->wake.notify_all();
    if (w->thread.joinable()) w->thread.join();
    remember_pending(w->plan.instance, w->plan.holder, w->plan.until);
}

void start_watch(WatchPlan plan) {
    hand_over_watch(plan.instance);
    auto w = std::make_shared<Watch>();
    w->plan = std::move(plan);
    Watch* raw = w.get();
    {
        std::lock_guard lock(watches_mutex);
        watches[w->plan.instance] = w;
    }
    raw->thread = std::thread([raw] {
        try {
            run_watch(*raw);
        } catch (const std::exception& e) {
            print_line("❌ Watching the allow-list of " + raw->plan.instance +
                       " failed: " + e.what());
        }
    });
}

// One update of one instance's rule: the lease, the journal, the close-then-open pair, the
// read-back and its repairs, and the honest text when something fails.
class Update {
public:
    Update(aws::LightsailClient& client, const std::string& instance, Kind kind,
           const UpdateOptions& options)
        : client_(client), instance_(instance), kind_(kind), options_(options) {}

    ~Update() {
        // Giving the lease back writes nothing of the rule: a cancelled update does it too.
        aws::CancelScope uncancelled(nullptr);
        keeper_.reset();
        release_lease(lease_, false);
    }

    void progress(const std::string& text) const {
        if (options_.progress) options_.progress(text);
    }

    // Takes the lease, and learns from the register what the rule is meant to hold.
    void begin() {
        if (!options_.table) return;
        // This copy's own watch of the instance ends here; the update carries it on.
        if (!options_.watching) hand_over_watch(instance_);
        LeaseTake took =
            take_lease(*options_.table, instance_, lease_, options_.lease, options_.watching);
        if (took.cause) {
            try {
                std::rethrow_exception(took.cause);
            } catch (const std::exception&) {
                fail_untouched(took.why);  // nests the refusal
            }
        }
        if (took.state == LeaseState::busy && took.repairing) {
            std::optional<PortRule> now = try_read();
            if (now && !now->present)
                throw UpdateFailed(exposure(now) + "port 443 of " + instance_ +
                                   " is closed; another copy is repairing it");
        }
        if (took.state == LeaseState::busy || took.state == LeaseState::failing)
            fail_untouched(took.why);
        if (took.state == LeaseState::unguarded) {
            without_lease_ = true;
            print_line(std::string("⚠ The register cannot be reached (") + took.why +
                       "): changing the allow-list of " + instance_ + " without a lease");
            return;
        }
        lease_.adder = options_.adder;
        keeper_.emplace(lease_);
        meant_ = took.meant;
        unfinished_ = took.unfinished;
        journal_fresh_ = took.journal_fresh;
        if (took.pending_until) note_pending(*took.pending_until - options_.lease.landing);
    }

    // The rule the update starts from: the rule as read, with what the register says it is
    // meant to hold where a read may still lag this program's write. A read that disagrees with
    // the register is read again after the lag bound; a range both reads lack was removed
    // outside the program and stays removed unless it was added within the put-back bound (or
    // belongs to an unfinished change that may still be under way). Ranges both reads show
    // besides were added outside and are kept. 0.0.0.0/0 and ::/0 are never put back.
    PortRule read_before() {
        progress("Reading the allow-list of " + instance_ + "...");
        aws::Beside beside(options_.beside_read);
        PortRule first = first_read();
        beside.join();
        read_ = first;
        have_read_ = true;
        before_ = first;
        if (!meant_) return before_;
        if (same_ranges(first, *meant_)) {
            before_ = merged(*meant_, first);
            return before_;
        }
        aws::sleep_unless_cancelled(options_.lease.read_lag);
        PortRule second = first_read();
        read_ = second;
        const std::int64_t now = service_now_ms(*options_.table);
        PortRule start{second.present || first.present, {}, {}, second.aliases};
        Ranges put_back, removed;
        for (Ranges PortRule::*family : {&PortRule::cidrs, &PortRule::ipv6_cidrs}) {
            Ranges& into = start.*family;
            for (const auto& c : (*meant_).*family) {
                if (rule_has(first, c) || rule_has(second, c)) {
                    into.push_back(c);
                } else if (c != OPEN_TO_ALL && c != OPEN_TO_ALL_V6 && recent(c, now)) {
                    into.push_back(c);
                    put_back.push_back(c);
                } else {
                    removed.push_back(c);
                }
            }
            for (const auto& c : second.*family)
                if (rule_has(first, c) && !contains(into, c)) into.push_back(c);
        }
        start.aliases = merged(meant_->aliases, second.aliases);
        if (!start.present && start.cidrs.empty() && start.ipv6_cidrs.empty()) start.aliases = {};
        if (!start.cidrs.empty() || !start.ipv6_cidrs.empty()) start.present = true;
        for (const auto& c : removed) print_line(c + " was removed outside ZOLT; not put back");
        if (!put_back.empty())
            print_line(std::string("🔧 Restoring the allow-list of ") + instance_ +
                       (unfinished_ ? " that an unfinished change left behind: "
                                    : " as the register records it: ") +
                       format_cidr_list(put_back));
        before_ = start;
        return before_;
    }

    // A range the rule lacks that a read may still lag: added by this program within the
    // put-back bound, or part of an unfinished change whose requests may still be under way.
    bool recent(const std::string& range, std::int64_t now) const {
        if (unfinished_ && journal_fresh_) return true;
        auto it = lease_.added_at.find(range);
        return it != lease_.added_at.end() && now - it->second < options_.lease.put_back.count();
    }

    [[noreturn]] void fail_unchanged(const std::string& why) {
        // Unchanged by this copy, but a closed port is said to be closed.
        UpdateFailed failure(
            exposure(have_read_ ? std::optional<PortRule>(read_) : std::nullopt) + why + "; " +
            (have_read_ && !read_.present ? "port 443 of " + instance_ + " is closed"
                                          : "the allow-list of " + instance_ + " is unchanged"));
        if (std::current_exception()) std::throw_with_nested(failure);
        throw failure;
    }

    void set_kind(Kind kind) { kind_ = kind; }

    // Closes the rule and opens it with `target`, then reads it back until it holds every range
    // of `target` and none of `must_not_have`, repairing at most twice. `must_have` are the
    // ranges this update adds.
    void write(const PortRule& target, const Ranges& must_have, const Ranges& must_not_have,
               const RangeChange& change) {
        target_ = target;
        must_have_ = must_have;
        must_not_have_ = must_not_have;
        for (const auto* list : {&target.cidrs, &target.ipv6_cidrs})
            if (list->size() > RULE_RANGE_LIMIT)
                throw UpdateFailed("the allow-list of " + instance_ + " is full (" +
                                   std::to_string(RULE_RANGE_LIMIT) +
                                   " ranges): revoke unused addresses first");
        if (target.cidrs.empty() && target.ipv6_cidrs.empty() && target.aliases.empty())
            throw std::logic_error("refusing to open port 443 for no address");
        aws::begin_write();
        bool still_ours = true;
        std::optional<std::string> journal_failed;
        {
            // Both before the first write to Lightsail, neither waiting for the other.
            aws::Beside register_write(options_.before_write
                                           ? [&] { options_.before_write(change); }
                                           : std::function<void()>());
            try {
                still_ours = write_journal(lease_, target, must_have);
            } catch (const std::exception& e) {
                journal_failed = e.what();
            }
            try {
                register_write.join();
            } catch (const std::exception& e) {
                if (!journal_failed && still_ours) fail_unchanged(e.what());
            }
        }
        if (journal_failed) fail_unchanged(*journal_failed);
        if (!still_ours)
            fail_unchanged("another copy of the program took over the allow-list of " + instance_);

        progress("Updating the allow-list of " + instance_ + "...");
        meaning_ = target;
        base_states_ = states_;
        std::optional<json> infos;
        if (!put_refused) infos = port_infos_with(base_states_, target);
        if (infos) {
            try {
                put(*infos);
                by_put_ = true;
            } catch (const std::exception& e) {
                if (stray_put_ || !refuses_put(e)) {
                    by_put_ = true;
                    after_put_failed(e);
                }
            }
        }
        if (!by_put_) write_pair(target);
        verify();
    }

    // The lease left held for the caller, with give_back_later (nothing was written).
    std::shared_ptr<LeaseBack> lease_back() {
        if (options_.give_back_later && lease_.table && !lease_back_) {
            lease_back_ = std::make_shared<LeaseBack>(
                lease_, [](Lease& lease) { release_lease(lease, false); });
            keeper_.reset();
            lease_.table = nullptr;
        }
        return lease_back_;
    }

    const PortRule& final_rule() const { return final_; }
    const AddedBy& added_by() const { return lease_.added_by; }
    const PortRule& last_read() const { return read_; }
    const json& port_states() const { return states_; }
    bool without_lease() const { return without_lease_; }
    // How long requests of this update may still be carried out; zero when none can.
    std::chrono::milliseconds pending_for() const {
        if (!pending_since_) return std::chrono::milliseconds(0);
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            *pending_since_ + options_.lease.landing - Steady::now());
        return std::max(left, std::chrono::milliseconds(0));
    }

    // Gives the lease back once nothing written can be wrong: a final read holds everything
    // the update means to leave and no request of it can still land.
    void end(const std::optional<PortRule>& now) {
        keeper_.reset();
        if (!lease_.table) return;
        const auto hold = pending_for();
        if (hold.count() > 0) {
            leave_lease(lease_, meaning_, hold);
            if (!options_.watching)
                start_watch({instance_, lease_.holder, meaning_, must_not_have_,
                             Steady::now() + hold, options_.lease, client_.config(),
                             options_.table->dynamo().transport().config(),
                             options_.table->name()});
        } else if (now && holds_all(*now, meaning_)) {
            if (options_.give_back_later) {
                lease_back_ = std::make_shared<LeaseBack>(
                    lease_, [meant = meaning_](Lease& lease) { finish_lease(lease, meant); });
                lease_.table = nullptr;
            } else {
                finish_lease(lease_, meaning_);
            }
        } else
            leave_lease(lease_, meaning_, std::chrono::milliseconds(0));
    }

private:
    PortRule first_read() {
        try {
            states_ = client_.get_instance_port_states(instance_);
            return rule_of_port_states(states_);
        } catch (const std::exception& e) {
            report_read_failure(e);
            if (aws::is_code(e, "NotFoundException")) throw;  // the instance is gone
            std::throw_with_nested(UpdateFailed(std::string(e.what()) + "; the allow-list of " +
                                                instance_ + " is unchanged"));
        }
    }

    // Nothing was written: the text says what port 443 admits now all the same.
    [[noreturn]] void fail_untouched(const std::string& why) {
        std::optional<PortRule> now = try_read();
        std::string admits;
        if (!now)
            admits = "what port 443 of " + instance_ + " admits now could not be read";
        else if (!now->present)
            admits = "port 443 of " + instance_ + " is closed";
        else
            admits = "the allow-list of " + instance_ + " is unchanged";
        UpdateFailed failure(exposure(now) + why + "; " + admits);
        if (std::current_exception()) std::throw_with_nested(failure);
        throw failure;
    }

    // The fallback: Close, then Open with the whole target, so that neither reading of an Open
    // (merge or replace) drops anything.
    void write_pair(const PortRule& target) {
        try {
            close(port_info());
        } catch (const std::exception& e) {
            after_close_failed(e);
        }
        try {
            open(target);
        } catch (const std::exception& e) {
            after_open_failed(e);
        }
    }

    // One write, noting when an attempt of it got no answer (its reply, or its failure, says).
    template <class Write>
    void noting_strays(std::optional<Steady::time_point>& stray, const Write& write) {
        try {
            note_stray(stray, write().unanswered_since);
        } catch (const aws::AwsError& e) {
            note_stray(stray, e.unanswered_since());
            throw;
        }
    }

    void put(const json& infos) {
        noting_strays(stray_put_,
                      [&] { return client_.put_instance_public_ports(instance_, infos); });
    }

    // The Put failed. One that got no answer may still be carried out: the read-back decides.
    // One refused changed nothing, which a read confirms.
    void after_put_failed(const std::exception& e) {
        if (stray_put_ && !aws::is_code(e, "OperationFailureException")) return;  // verify()
        std::optional<PortRule> now = try_read();
        if (now && satisfied(*now)) return;  // carried out, its answer lost
        meaning_ = before_;
        fail(e, now);
    }

    void close(const json& info) {
        noting_strays(stray_close_,
                      [&] { return client_.close_instance_public_ports(instance_, info); });
    }

    void open(const PortRule& rule) {
        noting_strays(stray_open_, [&] {
            return client_.open_instance_public_ports(instance_, port_info(&rule));
        });
    }

    // A write whose attempt got no answer may still be carried out later: a Close after our
    // Open, an Open after the next copy's change. The call's answer, or its failure, says so.
    void note_stray(std::optional<Steady::time_point>& first,
                    const std::optional<Steady::time_point>& sent) {
        if (!sent) return;
        note_pending(*sent);
        if (!first) first = sent;
    }

    void repairing(const std::string& what) const {
        print_line("🔧 Repairing the allow-list of " + instance_ + ": " + what);
    }

    void restore_failed(const std::exception& e) const {
        print_line("❌ Restoring the allow-list of " + instance_ + " failed: " + e.what());
    }

    void note_pending(Steady::time_point sent) {
        if (!pending_since_ || sent < *pending_since_) pending_since_ = sent;
    }

    std::optional<PortRule> try_read() {
        try {
            json states = client_.get_instance_port_states(instance_);
            PortRule rule = rule_of_port_states(states);
            states_ = std::move(states);
            return rule;
        } catch (const std::exception& e) {
            print_line(std::string("❌ Reading back the allow-list of ") + instance_ + " failed: " +
                       e.what() + console_extras(describe_failure("update_allow_list", e)));
            return std::nullopt;
        }
    }

    // The rule read last (and, when written by Put, every other rule of that read) is what the
    // update means to leave.
    bool satisfied(const PortRule& rule) const {
        return reaches(rule, target_, must_not_have_) &&
               (!by_put_ || same_other_rules(states_, base_states_));
    }

    // What port 443 admits now, as the last sentence of a failure.
    std::string admits(const std::optional<PortRule>& rule) const {
        if (!rule) return "what port 443 of " + instance_ + " admits now could not be read";
        if (!rule->present) return "port 443 of " + instance_ + " is closed";
        if (!wrote_ && covers(*rule, read_))
            return "the allow-list of " + instance_ + " is unchanged";
        if (kind_ == Kind::connect) {
            bool mine = !must_have_.empty() && rule_has(*rule, must_have_.front());
            if (mine) return "your address is on the allow-list of " + instance_;
            if (covers(*rule, before_)) {
                return wrote_ ? "previous allow-list restored; your address is not on it"
                              : "the allow-list of " + instance_ + " is unchanged";
            }
            return "your address is not on the allow-list of " + instance_ + ", which now holds " +
                   format_ranges(*rule);
        }
        bool gone = !must_not_have_.empty() && !rule_has(*rule, must_not_have_.front());
        if (gone) return "the address is off the allow-list of " + instance_;
        if (covers(*rule, before_))
            return wrote_ ? "previous allow-list restored; the address is still on it"
                          : "the allow-list of " + instance_ + " is unchanged";
        return "the address is still on the allow-list of " + instance_;
    }

    // What a failure's text starts with when port 443 admits nobody or everybody, so that it is
    // seen even where the text is cut.
    std::string exposure(const std::optional<PortRule>& rule) const {
        if (!rule) return "";
        if (!rule->present) return "Port 443 of " + instance_ + " is closed to everyone: ";
        if (rule_has(*rule, OPEN_TO_ALL) || rule_has(*rule, OPEN_TO_ALL_V6))
            return "Port 443 of " + instance_ + " is open to everyone: ";
        return "";
    }

    // The pending requests, as a sentence a failure ends with.
    std::string pending_text() const {
        const auto left = pending_for();
        if (left.count() <= 0) return "";
        return "; a request that got no answer may still change it for up to " +
               std::to_string((left.count() + 999) / 1000) + " s";
    }

    [[noreturn]] void fail(const std::exception& e, const std::optional<PortRule>& now) {
        end(now);
        UpdateFailed failure(exposure(now) + e.what() + "; " + admits(now) + pending_text());
        if (std::current_exception()) std::throw_with_nested(failure);
        throw failure;
    }

    // The Close failed, but it may have taken effect (its answers lost): then the rule is
    // reopened with the list the update started from.
    [[noreturn]] void after_close_failed(const std::exception& e) {
        meaning_ = before_;
        settle();
        std::optional<PortRule> now = try_read();
        if (now && covers(*now, read_)) fail(e, now);
        if (now && !aws::is_code(e, "OperationFailureException")) {
            wrote_ = true;
            repairing("the failed Close took effect; reopening it with " + format_ranges(before_));
            try {
                open(merged(before_, *now));
                now = try_read();
            } catch (const std::exception& restore_failure) {
                restore_failed(restore_failure);
                now = try_read();
            }
        }
        fail(e, now);
    }

    // The Open failed. One that got no answer may still be carried out: the read-back decides,
    // and repairs towards the target. One refused is undone: the previous list is put back.
    void after_open_failed(const std::exception& e) {
        wrote_ = true;
        if (stray_open_ && !aws::is_code(e, "OperationFailureException"))
            return;  // verify() decides
        meaning_ = before_;
        std::optional<PortRule> now = try_read();
        if (now && satisfied(*now)) {
            meaning_ = target_;
            return;  // carried out, its answer lost
        }
        if (now && !aws::is_code(e, "OperationFailureException") && before_.present) {
            try {
                open(merged(before_, *now));
            } catch (const std::exception& restore_failure) {
                restore_failed(restore_failure);
            }
            now = try_read();
        }
        fail(e, now);
    }

    // A write that got no answer is watched for as long as the window waited before (a few
    // times the wait we gave it); one landing later is repaired by the next writer.
    void settle() {
        std::optional<Steady::time_point> first;
        for (const auto& t : {stray_close_, stray_open_, stray_put_})
            if (t && (!first || *t < *first)) first = t;
        stray_close_.reset();
        stray_open_.reset();
        stray_put_.reset();
        if (!first) return;
        const auto left = *first + 3 * client_.config().attempt_timeout - Steady::now();
        if (left > Steady::duration::zero())
            aws::sleep_unless_cancelled(std::chrono::ceil<std::chrono::milliseconds>(left));
    }

    // The rule read back; one that disagrees is read again after the lag bound.
    std::optional<PortRule> read_back() {
        std::optional<PortRule> now;
        for (int reads = 0; reads < 2; ++reads) {
            if (reads) aws::sleep_unless_cancelled(options_.lease.read_lag);
            try {
                json states = client_.get_instance_port_states(instance_);
                now = rule_of_port_states(states);
                states_ = std::move(states);
            } catch (const std::exception& e) {
                fail(e, std::nullopt);
            }
            if (satisfied(*now)) break;
        }
        return now;
    }

    void verify() {
        for (int repairs = 0;; ++repairs) {
            settle();
            std::optional<PortRule> now = read_back();
            if (satisfied(*now)) {
                meaning_ = target_;
                final_ = *now;
                if (options_.before_release) options_.before_release(final_);
                end(now);
                return;
            }
            if (repairs == 2)
                fail(std::runtime_error("the allow-list of " + instance_ +
                                        " did not keep the change after 2 repairs"),
                     now);
            try {
                repair(*now);
            } catch (const std::exception& e) {
                fail(e, try_read());
            }
        }
    }

    void repair(const PortRule& now) {
        meaning_ = target_;
        if (by_put_) {
            repair_by_put(now);
            return;
        }
        if (!now.present) {
            repairing("the rule is gone; opening it again with " + format_ranges(target_));
            open(target_);
            return;
        }
        const auto [missing, unwanted] = drift(now);
        if (!missing.empty()) {
            repairing(format_cidr_list(missing) + " missing; adding it to what is there");
            PortRule adds;
            for (const auto& c : missing)
                (is_ipv6_range(c) ? adds.ipv6_cidrs : adds.cidrs).push_back(c);
            open(merged(now, adds));
        }
        if (!unwanted.empty()) {
            repairing(format_cidr_list(unwanted) + " still there; closing it alone");
            PortRule drops{true, {}, {}, {}};
            for (const auto& c : unwanted)
                (is_ipv6_range(c) ? drops.ipv6_cidrs : drops.cidrs).push_back(c);
            close(port_info(&drops));
        }
    }

    // How the rule read differs from the target: ranges of the target it lacks, and ranges taken
    // off that it still has.
    std::pair<Ranges, Ranges> drift(const PortRule& now) const {
        Ranges missing, unwanted;
        for (const auto* list : {&target_.cidrs, &target_.ipv6_cidrs})
            for (const auto& c : *list)
                if (!rule_has(now, c)) missing.push_back(c);
        for (const auto& c : must_not_have_)
            if (rule_has(now, c)) unwanted.push_back(c);
        return {std::move(missing), std::move(unwanted)};
    }

    // One Put of the whole target and every other rule as first read.
    void repair_by_put(const PortRule& now) {
        const auto [missing, unwanted] = drift(now);
        std::string what;
        if (!now.present)
            what = "the rule is gone";
        else if (!missing.empty())
            what = format_cidr_list(missing) + " missing";
        if (!unwanted.empty())
            what += (what.empty() ? "" : ", ") + format_cidr_list(unwanted) + " still there";
        if (what.empty()) what = "another port's rule changed";
        repairing(what + "; setting it again to " + format_ranges(target_));
        put(*port_infos_with(base_states_, target_));
    }

    aws::LightsailClient& client_;
    const std::string& instance_;
    Kind kind_;
    const UpdateOptions& options_;
    Lease lease_;
    std::optional<LeaseKeeper> keeper_;
    std::shared_ptr<LeaseBack> lease_back_;
    std::optional<PortRule> meant_;  // what the register says the rule is meant to hold
    bool unfinished_ = false;
    bool journal_fresh_ = false;
    PortRule read_;     // the rule as last read before writing
    PortRule before_;   // where the update starts
    PortRule meaning_;  // what the update means to leave, as far as it got
    PortRule target_, final_;
    Ranges must_have_, must_not_have_;
    json states_;  // the last whole GetInstancePortStates answer
    bool have_read_ = false;
    bool wrote_ = false;
    bool without_lease_ = false;
    json base_states_;     // the whole answer the writes are built from
    bool by_put_ = false;  // the rule is written with PutInstancePublicPorts
    std::optional<Steady::time_point> stray_close_, stray_open_, stray_put_, pending_since_;
};

}  // namespace

PortRule read_rule(aws::LightsailClient& client, const std::string& instance_name) {
    return rule_of_port_states(client.get_instance_port_states(instance_name));
}

std::vector<std::string> get_current_cidrs(aws::LightsailClient& client,
                                           const std::string& instance_name) {
    try {
        return read_rule(client, instance_name).cidrs;
    } catch (const std::exception& e) {
        report_read_failure(e);
        throw;
    }
}

#ifdef ZOLT_TEST_HOOKS
void set_put_refused_for_tests(bool refused) { put_refused = refused; }
#endif

void stop_watches() {
    std::vector<std::string> instances;
    {
        std::lock_guard lock(watches_mutex);
        for (const auto& [instance, w] : watches) instances.push_back(instance);
    }
    for (const auto& instance : instances) hand_over_watch(instance);
}

UpdateResult update_allow_list(aws::LightsailClient& client, const std::string& instance,
                               RangeChange change, const UpdateOptions& options) {
    Update update(client, instance, Kind::revoke, options);
    update.begin();
    if (options.after_lease) options.after_lease();
    PortRule before = update.read_before();
    if (options.plan) {
        try {
            options.plan(before, update.added_by(), change);
        } catch (const std::exception& e) {
            update.fail_unchanged(e.what());
        }
    }
    change.add = deduplicated(change.add);
    change.remove = deduplicated(change.remove);
    std::erase_if(change.remove, [&](const std::string& c) { return contains(change.add, c); });
    if (!change.add.empty()) {
        update.set_kind(Kind::connect);
        if (contains(before.ipv6_cidrs, OPEN_TO_ALL_V6) &&
            !contains(change.remove, OPEN_TO_ALL_V6) && options.confirm &&
            options.confirm("Port 443 of " + instance +
                            " is open to every IPv6 address, which bypasses the allow-list; "
                            "close it to IPv6?"))
            change.remove.push_back(OPEN_TO_ALL_V6);
    }
    UpdateResult result;
    result.without_lease = update.without_lease();
    if (change.add.empty() && change.remove.empty() &&
        !(options.watching && !same_ranges(before, update.last_read()))) {
        // Nothing left to change once planned: the rule stays as read.
        result.rule = before;
        result.port_states = update.port_states();
        result.open_to_all_v6 = contains(before.ipv6_cidrs, OPEN_TO_ALL_V6);
        if (options.before_release) options.before_release(before);
        result.lease_back = update.lease_back();
        return result;
    }
    Ranges emptied_by;
    const PortRule target = target_of(before, change, &emptied_by);
    if (!emptied_by.empty())
        print_line("⛔ No IPs left after removing " + joined(emptied_by, ", ") +
                   ", using fallback " + fallback_ip);
    update.write(target, change.add, change.remove, change);
    result.change = std::move(change);
    result.rule = update.final_rule();
    result.port_states = update.port_states();
    result.open_to_all_v6 = contains(result.rule.ipv6_cidrs, OPEN_TO_ALL_V6);
    result.pending = update.pending_for();
    result.lease_back = update.lease_back();
    if (result.pending.count() > 0 && !options.watching)
        print_line(std::string("⚠ A request to change the allow-list of ") + instance +
                   " got no answer and may still be carried out for up to " +
                   std::to_string((result.pending.count() + 999) / 1000) +
                   " s; this copy watches the allow-list meanwhile and repairs what such a "
                   "request changes");
    return result;
}

ConnectResult connect_address(aws::LightsailClient& client, const std::string& server_name,
                              const std::string& ip, const UpdateOptions& options) {
    ConnectResult result;
    result.update = update_allow_list(client, server_name, {{ip + "/32"}, {}}, options);
    result.open_to_all_v6 = result.update.open_to_all_v6;
    return result;
}

}  // namespace zolt
