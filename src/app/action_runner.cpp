#include "app/action_runner.h"

#include <QApplication>
#include <QEventLoop>
#include <exception>

#include "app/window.h"
#include "aws/cancel.h"

namespace zolt {

namespace {

ActionRunner* window_runner = nullptr;

}  // namespace

ActionRunner::ActionRunner(QObject* parent) : QObject(parent) {
    thread_.setObjectName("actions");
    worker_ = new QObject;
    worker_->moveToThread(&thread_);
    connect(&thread_, &QThread::finished, worker_, &QObject::deleteLater);
    thread_.start();
}

ActionRunner::~ActionRunner() {
    if (busy_) {
        cancel();
        wait_until_idle();
    }
    thread_.quit();
    thread_.wait();
    if (window_runner == this) window_runner = nullptr;
}

bool ActionRunner::start(std::function<void()> work, const QString& server) {
    if (busy_) return false;
    busy_ = true;
    server_ = server;
    token_ = std::make_shared<aws::CancelToken>();
    token_->on_write = [this] {
        QMetaObject::invokeMethod(
            this, [this] { emit writing_begun(); }, Qt::QueuedConnection);
    };
    emit busy_changed(true);
    QMetaObject::invokeMethod(
        worker_,
        [this, work = std::move(work), token = token_] {
            bool cancelled = false;
            {
                aws::CancelScope scope(token.get());
                try {
                    work();
                } catch (const aws::Cancelled&) {
                    cancelled = true;
                } catch (const std::exception& e) {
                    report_failure("Error:", e);
                }
            }
            QMetaObject::invokeMethod(
                this, [this, cancelled] { end(cancelled); }, Qt::QueuedConnection);
        },
        Qt::QueuedConnection);
    return true;
}

bool ActionRunner::writing() const { return busy_ && token_ && token_->writing(); }

bool ActionRunner::cancel() { return busy_ && token_ && token_->cancel(); }

void ActionRunner::wait_until_idle() {
    if (!busy_) return;
    QEventLoop loop;
    connect(this, &ActionRunner::idle, &loop, &QEventLoop::quit);
    loop.exec();
}

void ActionRunner::end(bool cancelled) {
    busy_ = false;
    server_.clear();
    token_.reset();
    if (cancelled) show_message("Cancelled", "black");
    emit finished(cancelled);
    emit busy_changed(false);
    emit idle();
}

ActionRunner* action_runner() { return window_runner; }
void set_action_runner(ActionRunner* runner) { window_runner = runner; }

bool run_action(std::function<void()> work, const QString& server) {
    if (window_runner && window_runner->start(std::move(work), server)) return true;
    QApplication::beep();
    return false;
}

bool action_running() { return window_runner && window_runner->busy(); }

bool in_event_thread() {
    return QThread::currentThread() == QCoreApplication::instance()->thread();
}

}  // namespace zolt
