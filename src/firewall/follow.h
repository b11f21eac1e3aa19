// Following this machine's public address: it is looked up at every check and, when it changed,
// put in place of the old one on each followed instance. The core of `zolt follow`, and of the
// window's follow: each says how it looks the address up and connects, and shows what came of it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zolt {

namespace aws {
class CancelToken;
}

// While checks keep failing, no more than one try a minute (or one per interval, when longer).
inline constexpr std::chrono::milliseconds FOLLOW_FAILING_WAIT{60000};

// The wait before the next check after `failures` failed checks in a row: the interval, and
// while it keeps failing twice the last wait, up to FOLLOW_FAILING_WAIT (an interval longer than
// that is kept).
std::chrono::milliseconds follow_wait(std::chrono::milliseconds interval, int failures);

// What one check did.
struct FollowCheck {
    std::optional<std::string> ip;       // the address looked up; nullopt when the lookup failed
    bool changed = false;                // it differs from the previous check's
    std::vector<std::string> connected;  // keys that were given it
    std::vector<std::string> failed;     // keys whose Connect failed
    bool stopped = false;                // a stop came between two Connects: the rest waits
    std::chrono::milliseconds wait{0};   // until the next check
};

class Follow {
public:
    // The address, or nullopt when the lookup failed (the caller has shown why).
    using Lookup = std::function<std::optional<std::string>()>;
    // Connect & Replace IP of key with ip: true when it succeeded (the caller shows the outcome).
    using Connect = std::function<bool(const std::string& key, const std::string& ip)>;

    // keys: instance keys ("server||company"), each connected at the first check.
    Follow(std::vector<std::string> keys, std::chrono::milliseconds interval);

    // One check: the address, then a Connect of each followed key that has not been given it by
    // this follow (all of them after a change; those that failed, when it did not change).
    // stopping, asked before each Connect, ends the check early. A failed lookup or any failed
    // Connect makes the check a failed one, and the wait grows.
    FollowCheck check(const Lookup& lookup, const Connect& connect,
                      const std::function<bool()>& stopping = {});

    // The followed keys; a new one is connected at the next check, a dropped one forgotten.
    void set_keys(std::vector<std::string> keys);
    const std::vector<std::string>& keys() const { return keys_; }
    std::chrono::milliseconds interval() const { return interval_; }

private:
    std::vector<std::string> keys_;
    std::chrono::milliseconds interval_;
    std::map<std::string, std::string> given_;  // key -> the address its last Connect put on
    std::optional<std::string> last_ip_;
    int failures_ = 0;
};

// Ending a follow that runs in a loop, from another thread (a signal's): a check that only
// reads is cancelled, a Connect that has begun writing runs to its end, and no new one starts.
class FollowStop {
public:
    void request();
    bool requested() const;
    // Waits for d; false when a stop came first (or had come).
    bool wait(std::chrono::milliseconds d);

private:
    friend void run_follow(Follow&, const Follow::Lookup&, const Follow::Connect&, FollowStop&,
                           const std::function<void(const FollowCheck&)>&);
    mutable std::mutex mutex_;
    std::condition_variable woken_;
    bool requested_ = false;
    aws::CancelToken* running_ = nullptr;  // the check under way
};

// Checks until stop is requested, each check under a cancel token of its own (aws/cancel.h),
// waiting follow_wait between them; after each check, `checked` (when given). Returns once
// stopped, never in the middle of an allow-list change.
void run_follow(Follow& follow, const Follow::Lookup& lookup, const Follow::Connect& connect,
                FollowStop& stop, const std::function<void(const FollowCheck&)>& checked = {});

}  // namespace zolt
