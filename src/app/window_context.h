// The window's ActionContext: what an action's work says from the worker reaches the window
// through the event thread's one queue, so texts, questions and view updates keep their order
// among themselves and come before the action's end. Texts are queued and not waited for; a
// step, a question and a view update wait until the event thread has run them.
#pragma once

#include <vector>

#include "app/action_context.h"
#include "app/status_line.h"

namespace zolt {

class MainWindow;

class WindowContext : public ActionContext {
public:
    explicit WindowContext(MainWindow& window) : window_(window) {}

    void progress(const std::string& text) override;
    void begin_step(const std::string& text) override;
    void end_step() override;
    bool ask(const std::string& title, const std::string& question) override;
    void outcome(const std::string& text, Tone tone) override;
    void failed(const std::string& text, FailureDetails details) override;
    void update_view(const std::function<void()>& change) override;

    // Whether the running (or last) action reported a failure; event thread.
    void begin_action() { failed_ = false; }
    bool failed_in_action() const { return failed_; }

private:
    MainWindow& window_;
    // What each open step covered; one action at a time, so one stack.
    std::vector<StatusLine::Covered> covered_;
    bool failed_ = false;
};

}  // namespace zolt
