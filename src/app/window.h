// The main window: it owns its widgets, their state (the status line, the last failure, the
// selection), its dialogs, the runner of its actions and the context through which their work
// speaks to it. Everything here is the event thread's; an action's work on the worker reaches
// the window only through its ActionContext (app/window_context.h).
#pragma once

#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include "app/dialogs.h"
#include "app/window_context.h"

class QWidget;
class QLabel;
class QGroupBox;
class QLineEdit;
class QPushButton;
class QCheckBox;
class QComboBox;
class QTableView;

namespace zolt {

class ActionRunner;
class AuditView;
class DetailsDialog;
class RowTableModel;
class StatusLine;
class WindowFollow;
struct Program;

// The widgets, built once with the window and reached by name. A table of declarations: its rows
// share a shape on purpose, one row per widget.
struct Widgets {
    QWidget* root = nullptr;
    QLabel* heading = nullptr;
    QLabel* subheading = nullptr;

    QGroupBox* form_frame = nullptr;
    QLineEdit* instance_entry = nullptr;
    QLineEdit* company_entry = nullptr;
    QLineEdit* staff_entry = nullptr;
    QLineEdit* email_entry = nullptr;
    QLineEdit* country_entry = nullptr;
    QPushButton* add_button = nullptr;

    QGroupBox* connect_frame = nullptr;
    QComboBox* instance_menu = nullptr;  // its current text is the selection (instance_var)
    QCheckBox* follow_box = nullptr;     // "Keep me connected", for the selection
    QPushButton* connect_btn = nullptr;
    QPushButton* audit_btn = nullptr;     // right of the status line
    QPushButton* cancel_btn = nullptr;    // in the Audit button's cell while an action only reads
    StatusLine* message_label = nullptr;  // a click opens the details of what it shows
    QPushButton* details_link = nullptr;  // "Details", beside the line while it shows a failure

    QGroupBox* local_table_frame = nullptr;
    QTableView* local_table = nullptr;
    RowTableModel* local_model = nullptr;

    QGroupBox* all_table_frame = nullptr;
    QTableView* all_users_table = nullptr;
    RowTableModel* all_users_model = nullptr;
    // Over the users table until the register has been read: what stands in the way, and
    // "Retry", which reads it again.
    QWidget* register_problem = nullptr;
    QLabel* register_problem_text = nullptr;
    QPushButton* register_retry = nullptr;
};

class MainWindow {
public:
    // Builds the window and every widget (does not show it), the runner of its actions and the
    // controls while one runs, and installs the "MFA code" dialog as the core's MFA prompt.
    // program: the settings, the DynamoDB client and the register table of its actions (a test may
    // give none and set it later).
    explicit MainWindow(Program* program = nullptr);
    // Cancels a running read, waits for the action, then destroys the widgets and takes the MFA
    // prompt back.
    ~MainWindow();
    MainWindow(const MainWindow&) = delete;
    MainWindow& operator=(const MainWindow&) = delete;

    // What start-up does before showing the window: binds the handlers, fills the two local
    // views, then shows a start-up problem or starts the users refresh.
    void open();
    // The window's events: three buttons, two table clicks (the status line's timer is its own;
    // the audit dialog binds its own).
    void bind_handlers();

    const Widgets& widgets() const { return w_; }
    Program& program() const;
    void set_program(Program* program) { program_ = program; }
    StatusLine& status() const { return *w_.message_label; }
    Dialogs& dialogs() { return dialogs_; }
    DetailsDialog& details() { return *details_; }
    AuditView& audit() { return *audit_; }
    ActionRunner& runner() const { return *runner_; }
    ActionContext& context() { return context_; }
    // "Keep me connected"; null until the window is opened.
    WindowFollow* follow() { return follow_.get(); }
    bool action_running() const;

    // Starts work on the worker, speaking through the window's context. A refused start (another
    // action runs: its controls are disabled, so only a direct call gets here) beeps.
    bool run(std::function<void(ActionContext&)> work, const QString& server = {});

    // The selector's current text.
    QString instance_var() const;
    // The selector's trimmed text; nullopt, after the warning "Select an instance first!", when
    // it is empty.
    std::optional<QString> selected_instance();

    // Lets the AWS credential chain ask for MFA codes through the dialog "MFA code".
    void install_mfa_prompt();

    // Until the register has been read the users table says why not: text, with "Retry" when
    // reading again may help. The next action that ends without a failure reads it again.
    void show_register_problem(const QString& text, bool retry);
    // The register has been read (or there was nothing to read): the table shows its rows.
    void register_read();
    bool register_unread() const { return register_unread_; }

private:
    void build_action_controls();
    void end_action_controls();
    void show_cancel(bool shown);
    void show_busy(bool busy);
    void close_after_action();
    void cancel_pressed();
    bool show_startup_problem();

    Widgets w_;
    Program* program_;
    Dialogs dialogs_;
    WindowContext context_;
    std::unique_ptr<ActionRunner> runner_;
    std::unique_ptr<DetailsDialog> details_;
    std::unique_ptr<AuditView> audit_;
    std::unique_ptr<WindowFollow> follow_;
    // The window was asked to close while an action ran: it closes when the action has ended.
    bool close_pending_ = false;
    // The start-up read of the register failed or was skipped, and no read has worked since.
    bool register_unread_ = false;
    // The action that just ended worked, so its credentials do: the register is read again.
    bool reread_after_action_ = false;
};

}  // namespace zolt
