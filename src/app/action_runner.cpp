#include "app/action_runner.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <exception>

#include "app/action_context.h"
#include "aws/cancel.h"

namespace zolt {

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
}

bool ActionRunner::start(std::function<void(ActionContext&)> work, ActionContext& context,
                         const QString& server) {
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
        [this, work = std::move(work), &context, token = token_] {
            bool cancelled = false;
            {
                aws::CancelScope scope(token.get());
                try {
                    work(context);
                } catch (const aws::Cancelled&) {
                    cancelled = true;
                } catch (const std::exception& e) {
                    report_failure(context, "Error:", e);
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
    emit finished(cancelled);
    emit busy_changed(false);
    emit idle();
}

bool in_event_thread() {
    const QCoreApplication* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

void assert_event_thread(const char* where) {
    Q_UNUSED(where);
    Q_ASSERT_X(in_event_thread(), where, "widgets and models change on the event thread only");
}

}  // namespace zolt
