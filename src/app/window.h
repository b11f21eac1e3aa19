// The main window, its widgets, the status line and the two dialogs.
#pragma once

#include <QColor>
#include <QPoint>
#include <QString>
#include <QStringList>
#include <exception>
#include <functional>
#include <optional>
#include <string>

#include "app/failure.h"

class QWidget;
class QLabel;
class QGroupBox;
class QLineEdit;
class QPushButton;
class QComboBox;
class QTableView;
class QTimer;

namespace zolt {

class RowTableModel;
struct Program;

// The widgets, built once by build_main_window and reached by name from the handlers. A table
// of declarations: its rows share a shape on purpose, one row per widget.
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
    QPushButton* connect_btn = nullptr;
    QPushButton* audit_btn = nullptr;     // right of the status line
    QPushButton* cancel_btn = nullptr;    // in the Audit button's cell while an action only reads
    QLabel* message_label = nullptr;      // a click opens the details of what it shows
    QPushButton* details_link = nullptr;  // "Details", beside the line while it shows a failure
    QTimer* _message_hide_after_id = nullptr;  // the pending clear of the status line

    QGroupBox* local_table_frame = nullptr;
    QTableView* local_table = nullptr;
    RowTableModel* local_model = nullptr;

    QGroupBox* all_table_frame = nullptr;
    QTableView* all_users_table = nullptr;
    RowTableModel* all_users_model = nullptr;
};

extern Widgets ui;
extern const QStringList local_columns;
extern const QStringList all_columns;

// How long a status message stays; tests shorten it.
extern int message_lifetime_ms;

// Builds the window and every widget into `ui` (does not show it), and the runner of its actions.
void build_main_window();
// Waits for a running action, then destroys the window; `ui` is empty afterwards (tests build it
// afresh).
void destroy_main_window();

// The settings, the DynamoDB client and the register table that the window's actions use; set
// before the window is opened (start-up's, or a test's own).
Program& program();
void set_program(Program* given);

// The selector's current text.
QString instance_var();
// The selector's trimmed text; nullopt, after the warning "Select an instance first!", when it
// is empty.
std::optional<QString> selected_instance();

// The functions below that show something may be called from the worker thread of the actions
// (app/action_runner.h): they do their work on the event thread and wait for it.

// Shows text on the status line in colour fg for message_lifetime_ms. The line keeps its height:
// a text too long for it ends in "…" there and is whole in the tooltip (a failure's text is also
// on the console, from report_failure or the action's own lines).
void show_message(const QString& text, const QString& fg = "black");
// The status line's text as painted (cut to its width).
QString shown_status_text();
// A failure in red on the status line, whose details the "Details" link then opens.
void show_failure(const QString& text, FailureDetails details);
// What the details dialog shows of the status line now: its whole text, and the facts of the
// failure when it shows one.
FailureDetails status_details();
// This machine's public address, with "Getting your public IP..." on the status line while it
// is looked up; throws as fetch_public_ip does.
std::string lookup_public_ip();

// The black text of a step that may wait ("Reading the register..."), shown at once. When the
// step ends and no newer message came, the status line shows again what it showed before,
// whose pending clear was left running.
class StepText {
public:
    explicit StepText(const QString& text);
    ~StepText();
    StepText(const StepText&) = delete;
    StepText& operator=(const StepText&) = delete;

private:
    QString text_;
    QColor colour_;
    std::optional<FailureDetails> failure_;
    int generation_ = 0;
};
void show_warning(const QString& title, const QString& text);
bool ask_yes_no(const QString& title, const QString& text);
// The open question (a yes/no, a warning or the "MFA code" dialog) is answered No, or cancelled.
void answer_open_question_no();
// From now until the window is destroyed, the status line shows text whatever else comes.
void hold_status(const QString& text);
// The dialog "MFA code": the current code of the MFA device serial for profile's role, or
// nullopt when cancelled. OK takes six digits.
std::optional<QString> ask_mfa_code(const QString& profile, const QString& serial);
// Lets the AWS credential chain ask for MFA codes through that dialog.
void install_mfa_prompt();

// An action's failure, reported three ways: "{context} {error}" on standard output, the details
// on the error stream (app/diagnostics.h), and "{shown_prefix}{error}" in red on the status line.
void report_failure(const char* context, const std::exception& e,
                    const QString& shown_prefix = "Error: ");

// A primary-button press on a table; pos is in the table widget's coordinates.
struct TableClick {
    QTableView* table = nullptr;
    QPoint pos;
};

// The row under the pointer (-1 on the heading and below the last row) and the display
// column under it, counted from 1 (0 outside every column).
struct CellHit {
    int row = -1;
    int column = 0;
};
CellHit identify_cell(const TableClick& event);

// Calls handler for every primary-button press on the table (its cells and its heading).
void bind_table_click(QTableView* table, std::function<void(const TableClick&)> handler);

}  // namespace zolt
