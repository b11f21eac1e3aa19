// The dialog "Details": the whole text of what the status line shows, with the facts of a
// failure (AWS's message, the request id, the operation, the version) and a "Copy" button.
#pragma once

class QDialog;
class QPlainTextEdit;
class QPushButton;

namespace zolt {

class MainWindow;

struct DetailsWidgets {
    QDialog* dialog = nullptr;
    QPlainTextEdit* text = nullptr;
    QPushButton* copy_btn = nullptr;
    QPushButton* close_btn = nullptr;
};

// The window's one dialog "Details" (non-modal), and its widgets while it is open.
class DetailsDialog {
public:
    explicit DetailsDialog(MainWindow& window) : window_(window) {}

    // Opens the dialog for what the status line shows now; nothing opens while the line is
    // empty or an action runs. An open one is replaced.
    void open();
    // The open dialog's widgets (all null while none is open).
    const DetailsWidgets& widgets() const { return w_; }

private:
    void close();

    MainWindow& window_;
    DetailsWidgets w_;
};

}  // namespace zolt
