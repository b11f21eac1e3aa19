// Every control answers the mouse at its place on the screen: each press goes to the top-level
// window at the control's centre, so that Qt routes it by position as it routes a person's
// click, and each is checked where it lands. The window is wired as start-up wires it and talks
// to the local peers.
#include "support/mouse.h"

#include <QClipboard>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableView>
#include <QtTest>

#include "app/details_dialog.h"
#include "app/row_table_model.h"
#include "app/settings.h"
#include "app/startup.h"
#include "app/window.h"
#include "aws/dynamodb.h"
#include "firewall/audit_view.h"
#include "instances/instance_list.h"
#include "instances/local_views.h"
#include "register/records.h"
#include "register/users_view.h"
#include "support/actions.h"
#include "support/dialogs.h"
#include "support/program.h"
#include "support/services.h"
#include "support/window.h"

using namespace zolt;
using Cidrs = std::vector<std::string>;

namespace {

int row_with(RowTableModel* model, int column, const QString& text) {
    for (int r = 0; r < model->rowCount(); ++r)
        if (model->cells(r).value(column) == text) return r;
    return -1;
}

// Clicks every visible button of `top` but those in `skip` at its centre; each must report the
// click, and the action it starts ends before the next. Dialogs they open are answered with
// `answer`.
void click_every_button(QWidget* top, const QList<QPushButton*>& skip,
                        QMessageBox::StandardButton answer, QStringList* seen) {
    test::DialogAnswerer answerer(answer);
    for (QPushButton* b : top->findChildren<QPushButton*>()) {
        if (!b->isVisible() || skip.contains(b) || b->window() != top) continue;
        QSignalSpy spy(b, &QPushButton::clicked);
        test::click_centre(b);
        QVERIFY2(spy.size() == 1, qPrintable(b->text()));
        QVERIFY(test::wait_for_actions());
    }
    *seen << answerer.seen();
}

}  // namespace

class MouseTest : public QObject {
    Q_OBJECT

private slots:
    void every_button_and_action_cell_answers_at_its_place() {
        test::Services peers;
        // One registered address (Revoke) and one without a record (Remove in the audit).
        peers.set_instance("vpn-a", Cidrs{"203.0.113.9/32", "198.51.100.77/32"});
        peers.put_items({item_from_record(
            {"ann", "vpn-a", "Acme", "Ann", "ann@acme.example", "203.0.113.9", "SG", 1})});
        save_instances(test::settings().INSTANCE_FILE, {"vpn-a||Acme"});
        QVERIFY(test::show_main_window(test::renew_program()));
        QCOMPARE(test::ui().all_users_model->rowCount(), 1);

        // The main window's buttons (Audit and Details below): Add with empty entries warns,
        // Connect connects.
        QStringList seen;
        click_every_button(test::ui().root, {test::ui().audit_btn, test::ui().details_link},
                           QMessageBox::Ok, &seen);
        QCOMPARE(seen, QStringList{"Warning|Enter all details including company and country!"});
        QCOMPARE(test::ui().message_label->text(), QString("✅ Connected: vpn-a (203.0.113.7)"));

        // Revoke, answered No.
        {
            test::DialogAnswerer no(QMessageBox::No);
            test::click_cell(test::ui().all_users_table, 0, column(UsersColumn::action));
            QCOMPARE(no.seen(),
                     QStringList{"Revoke|Remove this VPN access for vpn-a - 203.0.113.9?"});
        }

        // Audit, then the dialog's action cell and buttons.
        test::click_centre(test::ui().audit_btn);
        QVERIFY(test::wait_for_actions());
        QVERIFY(test::audit_ui().dialog);
        QVERIFY(QTest::qWaitForWindowExposed(test::audit_ui().dialog));
        const int orphan = row_with(test::audit_ui().model, 0, "198.51.100.77/32");
        QVERIFY(orphan >= 0);
        {
            test::DialogAnswerer no(QMessageBox::No);
            test::click_cell(test::audit_ui().table, orphan, column(AuditColumn::action));
            QCOMPARE(no.seen(),
                     QStringList{"Revoke|Remove 198.51.100.77/32 from the allow-list of vpn-a?"});
        }
        QGuiApplication::clipboard()->clear();
        seen.clear();
        click_every_button(test::audit_ui().dialog, {test::audit_ui().close_btn}, QMessageBox::No,
                           &seen);
        QVERIFY(QGuiApplication::clipboard()->text().contains("198.51.100.77/32"));  // Copy
        test::click_centre(test::audit_ui().close_btn);
        QTRY_VERIFY(!test::audit_ui().dialog);

        // Details, and its own buttons.
        test::status().show_failure("Error: x", FailureDetails{});
        test::click_centre(test::ui().details_link);
        QVERIFY(test::details_ui().dialog);
        QVERIFY(QTest::qWaitForWindowExposed(test::details_ui().dialog));
        QGuiApplication::clipboard()->clear();
        click_every_button(test::details_ui().dialog, {test::details_ui().close_btn},
                           QMessageBox::No, &seen);
        QCOMPARE(QGuiApplication::clipboard()->text(), test::details_ui().text->toPlainText());
        test::click_centre(test::details_ui().close_btn);
        QTRY_VERIFY(!test::details_ui().dialog);

        // Delete, last: the list is empty afterwards and the selector says what to do.
        test::click_cell(test::ui().local_table, 0, column(LocalColumn::action));
        QCOMPARE(load_instances(test::settings().INSTANCE_FILE), std::vector<std::string>{});
        QCOMPARE(test::ui().instance_menu->currentIndex(), -1);
        QCOMPARE(test::ui().instance_menu->placeholderText(), QString("Add an instance first"));

        test::destroy_main_window();
        test::drop_program();
    }
};

QTEST_MAIN(MouseTest)
#include "mouse_test.moc"
