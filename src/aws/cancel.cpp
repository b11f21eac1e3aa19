#include "aws/cancel.h"

#include <algorithm>
#include <thread>
#include <utility>

namespace zolt::aws {

namespace {

thread_local CancelToken* current = nullptr;
// How long this thread has waited for the person, and since when it waits now (nested waits
// count once).
thread_local std::chrono::steady_clock::duration person_waited{0};
thread_local std::chrono::steady_clock::time_point person_wait_began;
thread_local int person_waits = 0;

}  // namespace

bool CancelToken::cancel() {
    int expected = READING;
    return state_.compare_exchange_strong(expected, CANCELLED) || expected == CANCELLED;
}

bool CancelToken::begin_write() {
    int expected = READING;
    if (state_.compare_exchange_strong(expected, WRITING)) {
        if (on_write) on_write();
        return true;
    }
    return expected == WRITING;
}

CancelScope::CancelScope(CancelToken* token) : previous_(current) { current = token; }
CancelScope::~CancelScope() { current = previous_; }

CancelToken* current_token() { return current; }

Beside::Beside(std::function<void()> work) {
    if (!work) return;
    thread_ = std::thread([this, token = current, work = std::move(work)] {
        CancelScope scope(token);
        try {
            work();
        } catch (...) {
            error_ = std::current_exception();
        }
    });
}

Beside::~Beside() {
    if (thread_.joinable()) thread_.join();
}

void Beside::join() {
    if (thread_.joinable()) thread_.join();
    if (auto e = std::exchange(error_, nullptr)) std::rethrow_exception(e);
}

bool cancel_requested() { return current && current->cancelled(); }

void throw_if_cancelled() {
    if (cancel_requested()) throw Cancelled{};
}

void begin_write() {
    if (current && !current->begin_write()) throw Cancelled{};
}

void sleep_unless_cancelled(std::chrono::milliseconds d) {
    if (!current) {
        std::this_thread::sleep_for(d);
        return;
    }
    // Short naps, so that Cancel ends the wait at once.
    const auto until = std::chrono::steady_clock::now() + d;
    for (;;) {
        throw_if_cancelled();
        const auto now = std::chrono::steady_clock::now();
        if (now >= until) return;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            until - now, std::chrono::milliseconds(10)));
    }
}

std::chrono::steady_clock::time_point own_time_now() {
    const auto now = person_waits > 0 ? person_wait_began : std::chrono::steady_clock::now();
    return now - person_waited;
}

PersonWait::PersonWait() {
    if (person_waits++ == 0) person_wait_began = std::chrono::steady_clock::now();
}

PersonWait::~PersonWait() {
    if (--person_waits == 0) person_waited += std::chrono::steady_clock::now() - person_wait_began;
}

}  // namespace zolt::aws
