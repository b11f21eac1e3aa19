// Pictures the dialog "Details" as a user opens it: the window is opened as start-up opens it,
// the status line is clicked and the dialog is saved as a PNG (for the README; started with no
// credentials it shows what a first start without them says). Settings come from the
// environment, as the program's do.
#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QTest>
#include <QTimer>
#include <QWindow>
#include <iostream>

#include "app/action_runner.h"
#include "app/details_dialog.h"
#include "app/program.h"
#include "app/settings.h"
#include "app/startup.h"
#include "app/window.h"
#include "aws/dynamodb.h"
#include "register/records.h"

using namespace zolt;

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: details_shot OUT.png" << std::endl;
        return 2;
    }
    Program own(read_settings());
    int qt_argc = 1;
    QApplication app(qt_argc, argv);
    open_main_window(own);
    ui.root->show();
    int rc = 1;
    QTimer::singleShot(300, [&] {
        action_runner()->wait_until_idle();  // the users refresh
        const QPoint at = ui.message_label->mapTo(ui.root, ui.message_label->rect().center());
        QTest::mouseClick(ui.root->windowHandle(), Qt::LeftButton, {}, at);
        if (!details_ui.dialog) {
            std::cerr << "no details dialog: the status line is \""
                      << ui.message_label->text().toStdString() << "\"" << std::endl;
            QApplication::quit();
            return;
        }
        QTimer::singleShot(500, [&] {
            rc = details_ui.dialog->grab().save(QString::fromLocal8Bit(argv[1])) ? 0 : 1;
            QApplication::quit();
        });
    });
    app.exec();
    destroy_main_window();
    set_program(nullptr);
    return rc;
}
