// Pictures the main window as start-up opens it, in a state asked for through the environment,
// for the README and for reviews of the window:
//   WINDOW_SHOT_SIZE=WxH       the window's size ("min": its smallest)
//   WINDOW_SHOT_MFA_CODE=CODE  the code typed into the dialog "MFA code" whenever it shows
//   WINDOW_SHOT_PRESS=connect  "Connect & Replace IP" is pressed once the start-up read ended
// Settings come from the environment, as the program's do (run it from scripts/sandbox with
// SANDBOX_PROGRAM). Called as "window_shot OUT.png"; 0 when saved.
#include <QApplication>
#include <QDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <iostream>
#include <memory>

#include "app/action_runner.h"
#include "app/program.h"
#include "app/settings.h"
#include "app/startup.h"
#include "app/window.h"
#include "platform/platform.h"

using namespace zolt;

namespace {

// Answers the dialog "MFA code" with a code, as a person types it.
class MfaTyper : public QObject {
public:
    explicit MfaTyper(QString code) : code_(std::move(code)) { qApp->installEventFilter(this); }
    bool eventFilter(QObject* watched, QEvent* event) override {
        auto* dialog = qobject_cast<QDialog*>(watched);
        if (event->type() != QEvent::Show || !dialog || dialog->objectName() != "mfa_dialog")
            return false;
        QTimer::singleShot(300, dialog, [this, dialog] {
            if (auto* entry = dialog->findChild<QLineEdit*>("mfa_code_entry"))
                entry->setText(code_);
            dialog->accept();
        });
        return false;
    }

private:
    QString code_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: window_shot OUT.png" << std::endl;
        return 2;
    }
    const std::string size = platform::get_env("WINDOW_SHOT_SIZE").value_or("");
    const std::string code = platform::get_env("WINDOW_SHOT_MFA_CODE").value_or("");
    const bool press = platform::get_env("WINDOW_SHOT_PRESS").value_or("") == "connect";
    Program own(read_settings());
    int qt_argc = 1;
    QApplication app(qt_argc, argv);
    std::unique_ptr<MfaTyper> typer;
    if (!code.empty()) typer = std::make_unique<MfaTyper>(QString::fromStdString(code));
    std::unique_ptr<MainWindow> window = open_main_window(own);
    QWidget* root = window->widgets().root;
    if (size == "min") {
        root->resize(1, 1);
    } else if (!size.empty()) {
        const QStringList wh = QString::fromStdString(size).split('x');
        root->resize(wh.value(0).toInt(), wh.value(1).toInt());
    }
    root->show();
    int rc = 1;
    auto save = [&] {
        QTimer::singleShot(600, [&] {
            rc = root->grab().save(QString::fromLocal8Bit(argv[1])) ? 0 : 1;
            std::cerr << "window " << root->width() << "x" << root->height() << std::endl;
            QApplication::quit();
        });
    };
    QTimer::singleShot(500, [&] {
        window->runner().wait_until_idle();  // the users refresh
        if (!press) return save();
        window->widgets().connect_btn->click();
        QTimer::singleShot(100, [&] {
            window->runner().wait_until_idle();
            save();
        });
    });
    app.exec();
    window.reset();
    return rc;
}
