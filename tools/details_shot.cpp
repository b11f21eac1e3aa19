// Pictures the dialog "Details" as a user opens it: the window is opened as start-up opens it,
// the status line is clicked and the dialog is saved as a PNG (for the README; started with no
// credentials it shows what a first start without them says). Settings come from the
// environment, as the program's do.
#include <QLabel>
#include <QTest>
#include <QWindow>

#include "app/details_dialog.h"
#include "dialog_shot.h"

using namespace zolt;

int main(int argc, char** argv) {
    return save_dialog_shot(argc, argv, "details_shot", [](MainWindow& window) -> QDialog* {
        const Widgets& w = window.widgets();
        const QPoint at = w.message_label->mapTo(w.root, w.message_label->rect().center());
        QTest::mouseClick(w.root->windowHandle(), Qt::LeftButton, {}, at);
        if (!window.details().widgets().dialog)
            std::cerr << "no details dialog: the status line is \""
                      << w.message_label->text().toStdString() << "\"" << std::endl;
        return window.details().widgets().dialog;
    });
}
