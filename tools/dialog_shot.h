// What the screenshot tools share: the window opened as start-up opens it, with the settings from
// the environment as the program's, and one of its dialogs saved as a PNG.
#pragma once

#include <QApplication>
#include <QDialog>
#include <QPointer>
#include <QTimer>
#include <functional>
#include <iostream>
#include <memory>
#include <string>

#include "app/action_runner.h"
#include "app/program.h"
#include "app/settings.h"
#include "app/startup.h"
#include "app/status_line.h"
#include "app/window.h"

namespace zolt {

// main() of a tool called as "TOOL OUT.png": once the start-up refresh has ended, `open` opens
// the dialog and returns it (null when none opened: it has said why), and after a moment for it
// to paint the dialog is saved to OUT.png. 0 when saved, 1 when not, 2 on a wrong call.
inline int save_dialog_shot(int argc, char** argv, const std::string& tool,
                            const std::function<QDialog*(MainWindow&)>& open) {
    if (argc != 2) {
        std::cerr << "usage: " << tool << " OUT.png" << std::endl;
        return 2;
    }
    Program own(read_settings());
    int qt_argc = 1;
    QApplication app(qt_argc, argv);
    std::unique_ptr<MainWindow> window = open_main_window(own);
    window->widgets().root->show();
    int rc = 1;
    QTimer::singleShot(300, [&] {
        window->runner().wait_until_idle();  // the users refresh
        const QPointer<QDialog> dialog = open(*window);
        if (!dialog) {
            QApplication::quit();
            return;
        }
        QTimer::singleShot(500, [&, dialog] {
            rc = dialog && dialog->grab().save(QString::fromLocal8Bit(argv[1])) ? 0 : 1;
            QApplication::quit();
        });
    });
    app.exec();
    window.reset();
    return rc;
}

}  // namespace zolt
