/*
 * Checks the public address in a loop and connects the followed keys that do not have it yet.
 * run_follow drives Follow::check, hands its result to the callback and sleeps for the wait that
 * check worked out. Follow has no lock of its own; what the threads share is in FollowStop, under
 * its mutex, through which another thread can cancel the check under way or cut the sleep short.
 */
#include "firewall/follow.h"

#include <algorithm>

#include "aws/cancel.h"

namespace zolt {

// With an interval of 15 s, one failure still waits 15 s, two wait 30 s, three or more 60 s. The
// loop ends at the cap, so a long run of failures cannot overflow the wait.
std::chrono::milliseconds follow_wait(std::chrono::milliseconds interval, int failures) {
    const std::chrono::milliseconds most = std::max(interval, FOLLOW_FAILING_WAIT);
    std::chrono::milliseconds wait = interval;
    for (int i = 1; i < failures && wait < most; ++i) wait *= 2;
    return std::min(wait, most);
}

Follow::Follow(std::vector<std::string> keys, std::chrono::milliseconds interval)
    : keys_(std::move(keys)), interval_(interval) {}

void Follow::set_keys(std::vector<std::string> keys) {
    keys_ = std::move(keys);
    // Without this, a key dropped and later added again would be skipped as already given.
    std::erase_if(given_, [this](const auto& entry) {
        return std::find(keys_.begin(), keys_.end(), entry.first) == keys_.end();
    });
}

FollowCheck Follow::check(const Lookup& lookup, const Connect& connect,
                          const std::function<bool()>& stopping) {
    FollowCheck result;
    result.ip = lookup();
    bool failed = !result.ip;
    if (result.ip) {
        // False at the first check, when there is no earlier address. A failed lookup leaves
        // last_ip_ as it was.
        result.changed = last_ip_ && *last_ip_ != *result.ip;
        last_ip_ = result.ip;
        for (const std::string& key : keys_) {
            auto given = given_.find(key);
            if (given != given_.end() && given->second == *result.ip) continue;
            if (stopping && stopping()) {
                result.stopped = true;
                break;
            }
            // An entry changes only after its Connect. If A was given and B then fails, the entry
            // goes, so a return to A connects again.
            if (connect(key, *result.ip)) {
                given_[key] = *result.ip;
                result.connected.push_back(key);
            } else {
                // Tried again at the next check, whether or not the address changes meanwhile.
                given_.erase(key);
                result.failed.push_back(key);
                failed = true;
            }
        }
    }
    failures_ = failed ? failures_ + 1 : 0;
    result.wait = follow_wait(interval_, failures_);
    return result;
}

void FollowStop::request() {
    std::lock_guard lock(mutex_);
    requested_ = true;
    // Refused once the check has begun writing: that change is finished first.
    if (running_) running_->cancel();
    woken_.notify_all();
}

bool FollowStop::requested() const {
    std::lock_guard lock(mutex_);
    return requested_;
}

bool FollowStop::wait(std::chrono::milliseconds d) {
    std::unique_lock lock(mutex_);
    return !woken_.wait_for(lock, d, [this] { return requested_; });
}

void run_follow(Follow& follow, const Follow::Lookup& lookup, const Follow::Connect& connect,
                FollowStop& stop, const std::function<void(const FollowCheck&)>& checked) {
    while (!stop.requested()) {
        aws::CancelToken token;
        {
            // Tested again under the lock: a stop arriving since the loop's test found no running_
            // to cancel.
            std::lock_guard lock(stop.mutex_);
            if (stop.requested_) break;
            stop.running_ = &token;
        }
        FollowCheck result;
        bool cancelled = false;
        {
            aws::CancelScope scope(&token);
            try {
                result = follow.check(lookup, connect, [&stop] { return stop.requested(); });
            } catch (const aws::Cancelled&) {
                cancelled = true;
            }
        }
        {
            std::lock_guard lock(stop.mutex_);
            // Cleared under the mutex before the token goes out of scope, so request() cannot
            // cancel a dead one.
            stop.running_ = nullptr;
        }
        if (cancelled) break;
        if (checked) checked(result);
        if (!stop.wait(result.wait)) break;
    }
}

}  // namespace zolt
