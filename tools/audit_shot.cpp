// Pictures the audit dialog as a user sees it (scripts/sandbox --audit-screenshot): the window is
// opened as start-up opens it, "Audit" is pressed for the selected instance and the dialog is
// saved as a PNG. Settings come from the environment, as the program's do.
#include <QLabel>
#include <QPushButton>

#include "dialog_shot.h"
#include "firewall/audit_view.h"

using namespace zolt;

int main(int argc, char** argv) {
    return save_dialog_shot(argc, argv, "audit_shot", [](MainWindow& window) -> QDialog* {
        window.widgets().audit_btn->click();
        window.runner().wait_until_idle();
        if (!window.audit().widgets().dialog)
            std::cerr << "no audit dialog: " << window.widgets().message_label->text().toStdString()
                      << std::endl;
        return window.audit().widgets().dialog;
    });
}
