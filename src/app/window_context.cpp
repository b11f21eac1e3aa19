#include "app/window_context.h"

#include <QCoreApplication>

#include "app/action_runner.h"
#include "app/window.h"
#include "aws/cancel.h"

namespace zolt {

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

// Queued behind what the action handed over before, so the texts keep their order; the worker
// need not wait for the paint. Called on the event thread (a handler's own text), it runs now.
template <class F>
void queue_on_event_thread(F&& f) {
    if (in_event_thread()) return f();
    QMetaObject::invokeMethod(QCoreApplication::instance(), std::forward<F>(f),
                              Qt::QueuedConnection);
}

}  // namespace

void WindowContext::progress(const std::string& text) { outcome(text, Tone::plain); }

void WindowContext::outcome(const std::string& text, Tone tone) {
    StatusLine* line = &window_.status();
    queue_on_event_thread([line, text = q(text), tone] { line->show_message(text, tone); });
}

void WindowContext::failed(const std::string& text, FailureDetails details) {
    StatusLine* line = &window_.status();
    queue_on_event_thread([this, line, text = q(text), details = std::move(details)] {
        failed_ = true;
        line->show_failure(text, details);
    });
}

void WindowContext::begin_step(const std::string& text) {
    on_event_thread([&] { covered_.push_back(window_.status().begin_step(q(text))); });
}

void WindowContext::end_step() {
    on_event_thread([&] {
        window_.status().end_step(std::move(covered_.back()));
        covered_.pop_back();
    });
}

bool WindowContext::ask(const std::string& title, const std::string& question) {
    const aws::PersonWait waiting;  // the time the person takes is not the requests'
    return on_event_thread([&] { return window_.dialogs().ask_yes_no(q(title), q(question)); });
}

void WindowContext::update_view(const std::function<void()>& change) { on_event_thread(change); }

}  // namespace zolt
