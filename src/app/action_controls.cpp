// The window while an action runs: the controls that start actions are disabled, "Cancel" stands
// in the Audit button's place while the action only reads, and closing the window, or the end of
// the session, cancels a read and waits for an allow-list change to end.
#include <QApplication>
#include <QCloseEvent>
#include <QGroupBox>
#include <QLayout>
#include <QPushButton>
#include <QSessionManager>
#include <QTimer>
#include <utility>

#include "app/action_runner.h"
#include "app/row_table_model.h"
#include "app/status_line.h"
#include "app/window.h"
#include "app/window_follow.h"
#include "register/users_view.h"

namespace zolt {

namespace {

// The one home of the text of an action that Cancel ended.
const char* const CANCELLED = "Cancelled";

class CloseGuard : public QObject {
public:
    CloseGuard(QWidget* root, std::function<bool()> refuse)
        : QObject(root), root_(root), refuse_(std::move(refuse)) {}

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == root_ && event->type() == QEvent::Close && refuse_()) {
            event->ignore();
            return true;
        }
        return false;
    }

private:
    QWidget* root_;
    std::function<bool()> refuse_;
};

}  // namespace

void MainWindow::show_cancel(bool shown) {
    w_.cancel_btn->setVisible(shown);
    w_.audit_btn->setVisible(!shown);
    // The two share a cell: lay it out now, so that Cancel is where Audit was from the start.
    w_.connect_frame->layout()->activate();
}

void MainWindow::show_busy(bool busy) {
    for (QWidget* w : {static_cast<QWidget*>(w_.add_button), static_cast<QWidget*>(w_.connect_btn),
                       static_cast<QWidget*>(w_.audit_btn)})
        w->setEnabled(!busy);
    w_.local_model->set_actions_enabled(!busy);
    w_.all_users_model->set_actions_enabled(!busy);
    show_cancel(busy && !runner_->writing());
    if (busy) {
        context_.begin_action();
        status().begin_action();
        QApplication::setOverrideCursor(Qt::BusyCursor);
    } else {
        status().end_action();
        QApplication::restoreOverrideCursor();
    }
}

// A read ends at once; an allow-list change is finished first, and says so.
void MainWindow::close_after_action() {
    close_pending_ = true;
    if (!runner_->cancel() && !runner_->server().isEmpty())
        status().hold("Finishing the change of the allow-list of " + runner_->server() + "...");
    dialogs_.answer_open_question_no();
}

void MainWindow::cancel_pressed() {
    if (!runner_->cancel()) return;  // it began writing meanwhile
    show_cancel(false);
    status().show_message(CANCELLED);
}

void MainWindow::build_action_controls() {
    runner_ = std::make_unique<ActionRunner>();
    close_pending_ = false;
    ActionRunner* runner = runner_.get();

    QObject::connect(runner, &ActionRunner::busy_changed, w_.root,
                     [this](bool busy) { show_busy(busy); });
    QObject::connect(runner, &ActionRunner::writing_begun, w_.root, [this] { show_cancel(false); });
    QObject::connect(w_.cancel_btn, &QPushButton::clicked, [this] { cancel_pressed(); });
    QObject::connect(runner, &ActionRunner::finished, w_.root, [this](bool cancelled) {
        if (cancelled) status().show_message(CANCELLED);
        reread_after_action_ = register_unread_ && !cancelled && !context_.failed_in_action();
    });
    QObject::connect(runner, &ActionRunner::idle, w_.root, [this] {
        if (close_pending_) {
            close_pending_ = false;
            w_.root->close();
            return;
        }
        // After the idle signal's other receivers, so the new action starts on a settled window.
        if (std::exchange(reread_after_action_, false))
            QTimer::singleShot(0, w_.root, [this] {
                if (register_unread_ && !action_running()) update_all_users_table(*this);
            });
    });
    auto* guard = new CloseGuard(w_.root, [this] {
        // Asked before a running check is cancelled: from the tray it goes on.
        if (follow_ && follow_->keep_in_tray()) return true;
        if (!action_running()) return false;
        close_after_action();
        return true;
    });
    w_.root->installEventFilter(guard);
#if QT_CONFIG(sessionmanager)
    // Log-off and shutdown: the session waits as long as the system lets it.
    QObject::connect(qApp, &QGuiApplication::commitDataRequest, w_.root, [this](QSessionManager&) {
        if (!action_running()) return;
        close_after_action();
        runner_->wait_until_idle();
    });
#endif
}

void MainWindow::end_action_controls() {
    if (!runner_) return;
    runner_->cancel();
    dialogs_.answer_open_question_no();
    runner_->wait_until_idle();
    runner_.reset();
    close_pending_ = false;
}

}  // namespace zolt
