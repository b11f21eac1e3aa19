// Pictures the audit dialog as a user sees it (scripts/sandbox --audit-screenshot): the window is
// opened as start-up opens it, "Audit" is pressed for the selected instance and the dialog is
// saved as a PNG. Settings come from the environment, as the program's do.
#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <iostream>

#include "app/action_runner.h"
#include "app/program.h"
#include "app/settings.h"
#include "app/startup.h"
#include "app/window.h"
#include "aws/dynamodb.h"
#include "firewall/audit_view.h"
#include "register/records.h"

using namespace zolt;

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: audit_shot OUT.png" << std::endl;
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
        ui.audit_btn->click();
        action_runner()->wait_until_idle();
        if (!audit_ui.dialog) {
            std::cerr << "no audit dialog: " << ui.message_label->text().toStdString() << std::endl;
            QApplication::quit();
            return;
        }
        QTimer::singleShot(500, [&] {
            rc = audit_ui.dialog->grab().save(QString::fromLocal8Bit(argv[1])) ? 0 : 1;
            QApplication::quit();
        });
    });
    app.exec();
    destroy_main_window();
    set_program(nullptr);
    return rc;
}
