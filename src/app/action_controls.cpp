#include "app/action_controls.h"

#include <QApplication>
#include <QCloseEvent>
#include <QGroupBox>
#include <QLayout>
#include <QPushButton>
#include <QSessionManager>

#include "app/action_runner.h"
#include "app/row_table_model.h"
#include "app/window.h"

namespace zolt {

namespace {

// The window was asked to close while an action ran: it closes when the action has ended.
bool close_pending = false;

void show_cancel(bool shown) {
    ui.cancel_btn->setVisible(shown);
    ui.audit_btn->setVisible(!shown);
    // The two share a cell: lay it out now, so that Cancel is where Audit was from the start.
    ui.connect_frame->layout()->activate();
}

void show_busy(bool busy) {
    for (QWidget* w : {ui.add_button, ui.connect_btn, ui.audit_btn}) w->setEnabled(!busy);
    ui.local_model->set_actions_enabled(!busy);
    ui.all_users_model->set_actions_enabled(!busy);
    show_cancel(busy && !action_runner()->writing());
    if (busy)
        QApplication::setOverrideCursor(Qt::BusyCursor);
    else
        QApplication::restoreOverrideCursor();
}

// A read ends at once; an allow-list change is finished first, and says so.
void close_after_action() {
    close_pending = true;
    ActionRunner* runner = action_runner();
    if (!runner->cancel() && !runner->server().isEmpty())
        hold_status("Finishing the change of the allow-list of " + runner->server() + "...");
    answer_open_question_no();
}

class CloseGuard : public QObject {
public:
    using QObject::QObject;

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == ui.root && event->type() == QEvent::Close && action_running()) {
            event->ignore();
            close_after_action();
            return true;
        }
        return false;
    }
};

}  // namespace

void build_action_controls() {
    auto* runner = new ActionRunner;
    set_action_runner(runner);
    close_pending = false;

    QObject::connect(runner, &ActionRunner::busy_changed, ui.root, show_busy);
    QObject::connect(runner, &ActionRunner::writing_begun, ui.root, [] { show_cancel(false); });
    QObject::connect(ui.cancel_btn, &QPushButton::clicked, [] {
        if (!action_runner()->cancel()) return;  // it began writing meanwhile
        show_cancel(false);
        show_message("Cancelled", "black");
    });
    QObject::connect(runner, &ActionRunner::idle, ui.root, [] {
        if (!close_pending) return;
        close_pending = false;
        ui.root->close();
    });
    auto* guard = new CloseGuard(ui.root);
    ui.root->installEventFilter(guard);
#if QT_CONFIG(sessionmanager)
    // Log-off and shutdown: the session waits as long as the system lets it.
    QObject::connect(qApp, &QGuiApplication::commitDataRequest, ui.root, [](QSessionManager&) {
        if (!action_running()) return;
        close_after_action();
        action_runner()->wait_until_idle();
    });
#endif
}

void end_action_controls() {
    ActionRunner* runner = action_runner();
    if (!runner) return;
    runner->cancel();
    answer_open_question_no();
    runner->wait_until_idle();
    set_action_runner(nullptr);
    delete runner;
    close_pending = false;
}

}  // namespace zolt
