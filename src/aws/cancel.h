// Ending an action early while it only reads. An action runs under its own token (CancelScope on
// the thread that runs it); the transfers, the backoff sleeps and the lease's waits check the
// token of their thread, so nothing between the action and the transport passes it along. Code
// that runs outside any action (the core's tests, the benchmarks) is never cancelled.
#pragma once

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <thread>

namespace zolt::aws {

// Thrown where a cancelled action stops. Deliberately no std::exception: the actions' failure
// handlers catch std::exception and would report it as a failure; this passes them and ends the
// action where it was started.
struct Cancelled {};

class CancelToken {
public:
    // From any thread. False once the action has begun writing: from then on it runs to its end.
    bool cancel();
    bool cancelled() const { return state_.load() == CANCELLED; }
    bool writing() const { return state_.load() == WRITING; }
    // The action's side, before its first write. False when cancel() came first.
    bool begin_write();

    // Called (on the action's thread) when the action begins writing; set before it starts.
    std::function<void()> on_write;

private:
    static constexpr int READING = 0;
    static constexpr int CANCELLED = 1;
    static constexpr int WRITING = 2;
    std::atomic<int> state_{READING};
};

// For its lifetime the calling thread runs under token (null: under none).
class CancelScope {
public:
    explicit CancelScope(CancelToken* token);
    ~CancelScope();
    CancelScope(const CancelScope&) = delete;
    CancelScope& operator=(const CancelScope&) = delete;

private:
    CancelToken* previous_;
};

// The token the calling thread runs under (null: none).
CancelToken* current_token();

// Work of an action run beside its own thread: under the same token, on a thread that ends before
// the work's owner goes on past join() (or its destructor). join() rethrows what the work threw;
// the destructor joins too, dropping it. Empty work starts no thread.
class Beside {
public:
    explicit Beside(std::function<void()> work);
    ~Beside();
    Beside(const Beside&) = delete;
    Beside& operator=(const Beside&) = delete;
    void join();

private:
    std::thread thread_;
    std::exception_ptr error_;
};

// Whether the action on this thread has been cancelled.
bool cancel_requested();
// Throws Cancelled when it has.
void throw_if_cancelled();
// Before the action's first write (an allow-list change, a record, the local list): from here
// on Cancel is refused. Throws Cancelled when it came first.
void begin_write();
// Sleeps for d, ending early with Cancelled when the action is cancelled meanwhile.
void sleep_unless_cancelled(std::chrono::milliseconds d);

// The calling thread's own time: a steady clock that stands still while the thread waits for the
// person (a dialog such as "MFA code"). Bounds on requests are set and checked on it, so that
// the time someone takes to type a code is not taken from the request that needed it.
std::chrono::steady_clock::time_point own_time_now();

// For its lifetime the calling thread waits for the person: its own time stands still.
class PersonWait {
public:
    PersonWait();
    ~PersonWait();
    PersonWait(const PersonWait&) = delete;
    PersonWait& operator=(const PersonWait&) = delete;
};

}  // namespace zolt::aws
