// The worker thread on which every action makes its service calls, one action at a time, and the
// hand-over between it and the event thread. The event thread reads the widgets and starts an
// action; the action's texts, questions and view updates come back through its ActionContext
// (app/action_context.h), which the window implements with on_event_thread and the event
// thread's queue, so they keep their order with the console lines.
#pragma once

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QString>
#include <QThread>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

namespace zolt {

class ActionContext;

namespace aws {
class CancelToken;
}

class ActionRunner : public QObject {
    Q_OBJECT
public:
    explicit ActionRunner(QObject* parent = nullptr);
    // Cancels a running read, waits for the action, then stops the thread.
    ~ActionRunner() override;

    // Starts work on the worker thread under a fresh cancel token, speaking through context (which
    // also reports a failure that work lets out); false (nothing started) while another action
    // runs. server names the instance whose allow-list the action may change.
    bool start(std::function<void(ActionContext&)> work, ActionContext& context,
               const QString& server = {});
    bool busy() const { return busy_; }
    // Whether the running action has begun writing (Cancel is no longer offered).
    bool writing() const;
    // Ends the running action at its next check; false once it writes, or when none runs.
    bool cancel();
    // The instance of the running action's allow-list change; empty when it changes none.
    const QString& server() const { return server_; }
    // Keeps the event loop turning until no action runs.
    void wait_until_idle();

signals:
    void busy_changed(bool busy);
    void writing_begun();
    // An action has ended; cancelled: it ended early by Cancel.
    void finished(bool cancelled);
    void idle();

private:
    void end(bool cancelled);

    QThread thread_;
    QObject* worker_ = nullptr;  // lives in thread_
    std::shared_ptr<aws::CancelToken> token_;
    bool busy_ = false;
    QString server_;
};

// Whether the caller runs on the event thread (false before the application exists).
bool in_event_thread();
// Where widgets and models change: stops a debug build when called from another thread.
void assert_event_thread(const char* where);

// Runs f on the event thread and returns its result; from the event thread it just calls f.
// f must not throw.
template <class F>
auto on_event_thread(F&& f) -> std::invoke_result_t<F&> {
    using Result = std::invoke_result_t<F&>;
    if (in_event_thread()) return f();
    if constexpr (std::is_void_v<Result>) {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [&f] { f(); }, Qt::BlockingQueuedConnection);
    } else {
        std::optional<Result> result;
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [&] { result.emplace(f()); },
            Qt::BlockingQueuedConnection);
        return std::move(*result);
    }
}

}  // namespace zolt
