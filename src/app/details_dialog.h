// The dialog "Details": the whole text of what the status line shows, with the facts of a
// failure (AWS's message, the request id, the operation, the version) and a "Copy" button.
#pragma once

class QDialog;
class QPlainTextEdit;
class QPushButton;

namespace zolt {

struct DetailsWidgets {
    QDialog* dialog = nullptr;
    QPlainTextEdit* text = nullptr;
    QPushButton* copy_btn = nullptr;
    QPushButton* close_btn = nullptr;
};

// The open dialog's widgets (all null while none is open).
extern DetailsWidgets details_ui;

// Opens the dialog for what the status line shows now; nothing opens while the line is empty or
// an action runs. An open one is replaced.
void open_failure_details();

}  // namespace zolt
