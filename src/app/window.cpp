#include "app/window.h"

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <stdexcept>

#include "app/action_runner.h"
#include "app/details_dialog.h"
#include "app/diagnostics.h"
#include "app/program.h"
#include "app/settings.h"
#include "app/status_line.h"
#include "app/table_click.h"
#include "app/window_follow.h"
#include "app/window_layout.h"
#include "aws/credentials.h"
#include "aws/mfa_prompt.h"
#include "firewall/allow_list.h"
#include "firewall/audit_view.h"
#include "firewall/connect_action.h"
#include "instances/instance_list.h"
#include "instances/local_views.h"
#include "register/add_action.h"
#include "register/users_view.h"

namespace zolt {

MainWindow::MainWindow(Program* program) : program_(program), context_(*this) {
    lay_out_window(w_);
    dialogs_ = Dialogs(w_.root);
    details_ = std::make_unique<DetailsDialog>(*this);
    audit_ = std::make_unique<AuditView>(*this);
    w_.message_label->set_open_details([this] { details_->open(); });
    QObject::connect(w_.details_link, &QPushButton::clicked, [this] { details_->open(); });
    build_action_controls();
    install_mfa_prompt();
}

MainWindow::~MainWindow() {
    // An action's texts go to these widgets: it ends first.
    end_action_controls();
    follow_.reset();  // after the action, whose work may be its check
    aws::set_mfa_prompt(nullptr);
    // So does a watch for late requests: it finishes a repair under way and leaves what it
    // still watched recorded in the register for the next copy.
    stop_watches();
    // The dialogs go with it; the audit view and the details dialog, which they tell when they
    // go, after it.
    delete w_.root;
}

Program& MainWindow::program() const {
    if (!program_) throw std::logic_error("no program for the window's actions");
    return *program_;
}

bool MainWindow::action_running() const { return runner_ && runner_->busy(); }

bool MainWindow::run(std::function<void(ActionContext&)> work, const QString& server) {
    if (runner_ && runner_->start(std::move(work), context_, server)) return true;
    QApplication::beep();
    return false;
}

QString MainWindow::instance_var() const { return w_.instance_menu->currentText(); }

std::optional<QString> MainWindow::selected_instance() {
    const QString selection = instance_var().trimmed();
    if (selection.isEmpty()) {
        dialogs_.warn("Warning", "Select an instance first!");
        return std::nullopt;
    }
    return selection;
}

void MainWindow::install_mfa_prompt() {
    // Asked on the worker, in the middle of an action's first AWS call; the dialog is the event
    // thread's, and the worker waits for its answer.
    aws::set_mfa_prompt([this](const std::string& profile,
                               const std::string& serial) -> std::optional<std::string> {
        auto code = on_event_thread([&] {
            return dialogs_.ask_mfa_code(QString::fromStdString(profile),
                                         QString::fromStdString(serial));
        });
        if (!code) return std::nullopt;
        return code->toStdString();
    });
}

void MainWindow::bind_handlers() {
    QObject::connect(w_.add_button, &QPushButton::clicked, [this] { add_instance(*this); });
    QObject::connect(w_.connect_btn, &QPushButton::clicked,
                     [this] { replace_ip_public_ports(*this); });
    QObject::connect(w_.audit_btn, &QPushButton::clicked, [this] { audit_->open(); });
    QObject::connect(w_.register_retry, &QPushButton::clicked, [this] {
        if (!action_running()) update_all_users_table(*this);
    });
    bind_table_click(w_.local_table, *runner_,
                     [this](const TableClick& e) { on_local_table_click(*this, e); });
    bind_table_click(w_.all_users_table, *runner_,
                     [this](const TableClick& e) { on_all_users_table_click(*this, e); });
}

void MainWindow::open() {
    bind_handlers();
    // Once per window: an unreadable list is set aside here, so the views below read it empty.
    program().instance_list_problem = open_instance_list(program().settings.INSTANCE_FILE).problem;
    populate_instance_dropdown(*this);
    update_local_table(*this);
    follow_ = std::make_unique<WindowFollow>(*this);
    follow_->open();
    // Nothing to read the register with: the first failure a person meets says what to do.
    const bool blocked = show_startup_problem();
    // Said once, on the line (a missing account is said over the users table too); the list
    // starts empty, so no read follows to cover it.
    if (const std::string& problem = program().instance_list_problem; !problem.empty()) {
        FailureDetails details;
        details.action = action_title("start-up");
        status().show_failure(QString::fromStdString(problem), details);
    }
    if (!blocked) update_all_users_table(*this);
}

void MainWindow::show_register_problem(const QString& text, bool retry) {
    assert_event_thread("MainWindow::show_register_problem");
    register_unread_ = true;
    w_.register_problem_text->setText(text);
    w_.register_retry->setVisible(retry);
    w_.register_problem->show();
}

void MainWindow::register_read() {
    assert_event_thread("MainWindow::register_read");
    register_unread_ = false;
    w_.register_problem->hide();
}

// What would make every AWS call fail, found before any is made: a malformed region, or no
// credentials anywhere. Shown on the status line; true when there is such a problem.
bool MainWindow::show_startup_problem() {
    const Settings& settings = program().settings;
    if (auto problem = region_problem(settings)) {
        print_line("Error at start-up: " + *problem);
        FailureDetails details;
        details.action = action_title("start-up");
        status().show_failure("Error: " + QString::fromStdString(*problem), details);
        show_register_problem("Error: " + QString::fromStdString(*problem), false);
        return true;
    }
    if (auto missing = aws::missing_credentials(settings.client_config())) {
        const QString text =
            "No AWS credentials: see \"Use it with your AWS account\" in the README";
        print_line(text.toStdString() + "; " + missing->what());
        FailureDetails details;
        details.action = action_title("start-up");
        details.cause = missing->what();  // the places tried, for whoever sets the account up
        status().show_failure(text, details);
        show_register_problem(text, false);
        return true;
    }
    return false;
}

}  // namespace zolt
