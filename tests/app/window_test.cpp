#include "app/window.h"

#include <QAbstractButton>
#include <QAbstractItemModelTester>
#include <QComboBox>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTableView>
#include <QtTest>

#include "app/row_table_model.h"
#include "support/dialogs.h"
#include "support/table.h"
#include "support/time_scale.h"

using namespace zolt;

namespace {

QColor text_colour(QLabel* l) { return l->palette().color(QPalette::WindowText); }

}  // namespace

class WindowTest : public QObject {
    Q_OBJECT
private slots:
    void init() {
        build_main_window();
        ui.root->show();
        QVERIFY(QTest::qWaitForWindowExposed(ui.root));
    }
    void cleanup() {
        destroy_main_window();
        message_lifetime_ms = 10000;
    }

    void window_has_its_texts_and_widgets() {
        QCOMPARE(ui.root->windowTitle(), QString("ZOLT - IP Whitelist"));
        QCOMPARE(ui.root->size(), QSize(1100, 740));
        QCOMPARE(ui.form_frame->title(), QString("Add Local Instance"));
        QCOMPARE(ui.connect_frame->title(), QString("Whitelist My IP"));
        QCOMPARE(ui.local_table_frame->title(), QString("Local Instances"));
        QCOMPARE(ui.all_table_frame->title(), QString("All VPN Users"));
        QCOMPARE(ui.add_button->text(), QString("Add Instance"));
        QCOMPARE(ui.connect_btn->text().replace("&&", "&"), QString("Connect & Replace IP"));
        QVERIFY(!ui.instance_menu->isEditable());
        QCOMPARE(ui.message_label->text(), QString());
        QCOMPARE(test::headings(ui.local_model), local_columns);
        QCOMPARE(test::headings(ui.all_users_model), all_columns);
        // Columns share the visible width in proportion to their nominal widths.
        for (auto [table, nominal] :
             {std::pair{ui.local_table, QList<int>{300, 220, 80}},
              std::pair{ui.all_users_table, QList<int>{160, 160, 160, 240, 120, 120, 120}}}) {
            int sum = 0, nominal_sum = 0;
            for (int i = 0; i < nominal.size(); ++i) {
                sum += table->columnWidth(i);
                nominal_sum += nominal[i];
            }
            const int width = table->viewport()->width();
            QCOMPARE(sum, width);
            for (int i = 0; i < nominal.size(); ++i)
                QVERIFY(std::abs(table->columnWidth(i) - nominal[i] * width / nominal_sum) <=
                        nominal.size());
        }
        QVERIFY(ui.local_table->verticalHeader()->isHidden());
        QCOMPARE(ui.local_table->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    }

    void entries_are_named_by_their_captions() {
        const QList<QPair<QLineEdit*, QString>> entries = {{ui.instance_entry, "Instance Name"},
                                                           {ui.company_entry, "Company"},
                                                           {ui.staff_entry, "Staff Name"},
                                                           {ui.email_entry, "Staff Email"},
                                                           {ui.country_entry, "Country"}};
        for (const auto& [entry, caption] : entries) {
            QLabel* buddy_label = nullptr;
            for (auto* l : ui.form_frame->findChildren<QLabel*>())
                if (l->buddy() == entry) buddy_label = l;
            QVERIFY2(buddy_label, qPrintable(caption));
            QCOMPARE(buddy_label->text(), caption);
        }
        QCOMPARE(ui.connect_btn->accessibleName(), QString("Connect & Replace IP"));
        QVERIFY(ui.message_label->accessibleName().isEmpty());
    }

    void newer_message_keeps_its_full_lifetime() {
        // A lifetime of 300 ms, longer on a slow machine, so that the waits keep their order.
        const int tenth = static_cast<int>(30 * test::time_scale());
        message_lifetime_ms = 10 * tenth;
        show_message("first", "red");
        QTest::qWait(6 * tenth);  // 60 % of the lifetime, as 6 s of 10 s
        show_message("second", "green");
        QCOMPARE(text_colour(ui.message_label), QColor("green"));
        QTest::qWait(7 * tenth);  // the first message's clear would have fired by now
        QCOMPARE(ui.message_label->text(), QString("second"));
        QTRY_COMPARE_WITH_TIMEOUT(ui.message_label->text(), QString(), 30 * tenth);
        // The clear leaves the colour; the next message sets its own.
        show_message("third");
        QCOMPARE(text_colour(ui.message_label), QColor("black"));
    }

    void message_lifetime_is_ten_seconds() {
        show_message("hello", "green");
        QVERIFY(ui._message_hide_after_id->isActive());
        QVERIFY(ui._message_hide_after_id->remainingTime() > 9900);
        QVERIFY(ui._message_hide_after_id->remainingTime() <= 10000);
    }

    void messages_are_plain_text() {
        show_message("<b>bold</b>");
        QCOMPARE(ui.message_label->textFormat(), Qt::PlainText);
        QCOMPARE(ui.message_label->text(), QString("<b>bold</b>"));
    }

    void status_line_keeps_the_layout_whatever_the_text() {
        auto geometries = [] {
            QCoreApplication::processEvents();
            QList<QRect> g;
            for (QWidget* w : ui.root->findChildren<QWidget*>())
                if (w->isVisible()) g << QRect(w->mapTo(ui.root, QPoint(0, 0)), w->size());
            return g;
        };
        const QList<QRect> empty = geometries();
        QString long_error = "Error: ";
        while (long_error.size() < 2000) long_error += "the service said no, ";
        const QString page =
            "Error: <html><body>\n<h1>Service temporarily unavailable</h1>\n"
            "<p>The server is busy. Please try again later.</p>\n</body></html>";
        for (const QString& text : {long_error, page}) {
            show_message(text, "red");
            QCOMPARE(geometries(), empty);
            QCOMPARE(ui.message_label->text(), text);
            QCOMPARE(ui.message_label->toolTip(), text);
            const QString shown = shown_status_text();
            QVERIFY2(shown.endsWith(QChar(0x2026)), qPrintable(shown));
            QVERIFY(shown.size() < text.size());
            QVERIFY2(shown.count('\n') == 1,
                     qPrintable(shown));  // two lines, whatever the text holds
        }
        show_message("short", "green");
        QCOMPARE(shown_status_text(), QString("short"));
        QCOMPARE(geometries(), empty);
    }

    void step_text_gives_the_line_back_unless_a_newer_message_came() {
        show_message("✅ Instance added", "green");
        {
            StepText step("Reading the register...");
            QCOMPARE(ui.message_label->text(), QString("Reading the register..."));
            QCOMPARE(text_colour(ui.message_label), QColor("black"));
        }
        QCOMPARE(ui.message_label->text(), QString("✅ Instance added"));
        QCOMPARE(text_colour(ui.message_label), QColor("green"));
        {
            StepText step("Reading the register...");
            show_message("Error reading DynamoDB: x", "red");
        }
        QCOMPARE(ui.message_label->text(), QString("Error reading DynamoDB: x"));
        QCOMPARE(text_colour(ui.message_label), QColor("red"));
    }

    void clicks_report_row_and_display_column() {
        ui.local_model->append_rows(
            {{{"vpn-a", "Acme", "Delete"}, {"vpn-a||Acme"}}, {{"vpn-b", "", "Delete"}, {"vpn-b"}}});
        QList<CellHit> hits;
        bind_table_click(ui.local_table, [&](const TableClick& e) { hits << identify_cell(e); });
        QTableView* t = ui.local_table;
        auto centre = [&](int r, int c) { return t->visualRect(t->model()->index(r, c)).center(); };

        QTest::mouseClick(t->viewport(), Qt::LeftButton, {}, centre(1, 2));
        QTest::mouseClick(t->viewport(), Qt::LeftButton, {}, centre(0, 0));
        QTest::mouseClick(t->horizontalHeader()->viewport(), Qt::LeftButton, {}, QPoint(20, 5));
        int below = t->visualRect(t->model()->index(1, 0)).bottom() + 10;
        QTest::mouseClick(t->viewport(), Qt::LeftButton, {}, QPoint(20, below));
        QTest::mouseClick(t->viewport(), Qt::RightButton, {}, centre(0, 2));  // not primary

        QCOMPARE(hits.size(), 4);
        QCOMPARE(hits[0].row, 1);
        QCOMPARE(hits[0].column, 3);
        QCOMPARE(hits[1].row, 0);
        QCOMPARE(hits[1].column, 1);
        QCOMPARE(hits[2].row, -1);
        QCOMPARE(hits[3].row, -1);
    }

    void extra_height_goes_to_all_users() {
        int local_h = ui.local_table->height();
        int all_h = ui.all_users_table->height();
        ui.root->resize(1100, 1000);
        QTRY_COMPARE(ui.root->height(), 1000);
        QCoreApplication::processEvents();
        QCOMPARE(ui.local_table->height(), local_h);
        QVERIFY(ui.all_users_table->height() >= all_h + 250);
    }

    void audit_button_moves_no_other_widget() {
        auto geometries = [] {
            QMap<QWidget*, QRect> out;
            for (QWidget* w : ui.root->findChildren<QWidget*>())
                if (w != ui.audit_btn) out[w] = QRect(w->mapTo(ui.root, QPoint()), w->size());
            return out;
        };
        for (QSize size : {QSize(1100, 740), QSize(1400, 900)}) {
            ui.root->resize(size);
            QTRY_COMPARE(ui.root->size(), size);
            QCoreApplication::processEvents();
            QWidget* frame = ui.connect_frame;
            const QRect button = ui.audit_btn->geometry();
            // At the frame's right edge, level with Connect, clear of the status text.
            QCOMPARE(button.right(), frame->width() - 10 - 1);
            QVERIFY(std::abs(button.center().y() - ui.connect_btn->geometry().center().y()) <= 1);
            const QRect text = ui.message_label->contentsRect().translated(
                ui.message_label->mapTo(frame, QPoint()));
            QVERIFY2(text.right() < button.left(),
                     qPrintable(QString("%1 %2 %3 %4 %5 %6")
                                    .arg(text.left())
                                    .arg(text.right())
                                    .arg(button.left())
                                    .arg(ui.message_label->geometry().right())
                                    .arg(ui.message_label->contentsMargins().right())
                                    .arg(ui.message_label->geometry().left())));
            for (QWidget* w : frame->findChildren<QWidget*>())
                if (w != ui.audit_btn && w != ui.message_label && w->isVisible())
                    QVERIFY2(!QRect(w->mapTo(frame, QPoint()), w->size()).intersects(button),
                             qPrintable(w->objectName() + w->metaObject()->className()));
        }
        ui.root->resize(1100, 740);
        QTRY_COMPARE(ui.root->size(), QSize(1100, 740));
        QCoreApplication::processEvents();
        const auto with_button = geometries();
        delete ui.audit_btn;
        ui.audit_btn = nullptr;
        ui.root->layout()->activate();
        QCoreApplication::processEvents();
        QCOMPARE(geometries(), with_button);
    }

    void dialogs_answer_yes_no_and_dismissal() {
        {
            test::DialogAnswerer yes(QMessageBox::Yes);
            QVERIFY(ask_yes_no("Revoke", "Remove <i>this</i>?"));
            QCOMPARE(yes.seen(), QStringList{"Revoke|Remove <i>this</i>?"});
        }
        {
            test::DialogAnswerer no(QMessageBox::No);
            QVERIFY(!ask_yes_no("Revoke", "x"));
        }
        {
            test::DialogAnswerer escape(QMessageBox::NoButton);
            QVERIFY(!ask_yes_no("Revoke", "x"));
            QCOMPARE(escape.seen().size(), 1);
        }
        test::DialogAnswerer ok(QMessageBox::Ok);
        show_warning("Warning", "Select an instance first!");
        QCOMPARE(ok.seen(), QStringList{"Warning|Select an instance first!"});
    }

    // Qt's own checks of the model contract (signals, indexes, row counts) over every change the
    // views make: filling, refilling, clearing, a clear of nothing.
    void row_model_keeps_the_model_contract() {
        RowTableModel model(all_columns);
        QAbstractItemModelTester tester(&model,
                                        QAbstractItemModelTester::FailureReportingMode::QtTest);
        auto row = [](const std::string& id) {
            return TableRow{{"vpn-" + id, "Acme", "Ann", "a@b", "1.1.1.1", "SG", "Revoke"},
                            {id, "vpn-" + id, "1.1.1.1"}};
        };
        model.clear_rows();
        model.append_rows({row("1"), row("2")});
        model.append_rows({});
        model.append_rows({row("3")});
        QCOMPARE(model.rowCount(), 3);
        QCOMPARE(model.columnCount(), 7);
        QCOMPARE(test::shown_row(&model, 2)[0], QString("vpn-3"));
        QCOMPARE(model.hidden(1), (QStringList{"2", "vpn-2", "1.1.1.1"}));
        QCOMPARE(model.data(model.index(0, 0), Qt::TextAlignmentRole).toInt(),
                 int(Qt::AlignCenter));
        QVERIFY(!model.data(model.index(3, 0), Qt::DisplayRole).isValid());
        QCOMPARE(model.rowCount(model.index(0, 0)), 0);  // a table: no children
        model.clear_rows();
        QCOMPARE(model.rowCount(), 0);
        model.append_rows({TableRow{{"short"}, {}}});  // fewer cells than columns
        QCOMPARE(test::shown_row(&model, 0), (QStringList{"short", "", "", "", "", "", ""}));
    }
};

QTEST_MAIN(WindowTest)
#include "window_test.moc"
