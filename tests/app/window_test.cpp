/*
 * Drives the real main window through Qt Test: a slot acts on it with simulated clicks, status
 * messages or actions given to the window's runner, then compares what the widgets show. The
 * window is built before a slot and destroyed after it, and its widgets are reached through
 * test::ui(). Tests that need a running action block it on a promise, look at the window
 * meanwhile, set the promise and then call wait_for_actions(). The global message_lifetime_ms is
 * shared with the status line; some tests shorten it and cleanup puts it back. The last test needs
 * no window and checks the row model on its own.
 */
#include "app/window.h"

#include <QAbstractButton>
#include <QAbstractItemModelTester>
#include <QClipboard>
#include <QComboBox>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableView>
#include <QTextDocument>
#include <QtTest>
#include <atomic>
#include <chrono>
#include <future>

#include "app/action_runner.h"
#include "app/details_dialog.h"
#include "app/row_table_model.h"
#include "aws/cancel.h"
#include "instances/local_views.h"
#include "register/users_view.h"
#include "support/actions.h"
#include "support/dialogs.h"
#include "support/mouse.h"
#include "support/table.h"
#include "support/time_scale.h"
#include "support/window.h"

using namespace zolt;

namespace {

// Reads the palette's WindowText role, the one a QLabel draws its text with, so the result can be
// compared with a named colour such as QColor("green").
QColor text_colour(QLabel* l) { return l->palette().color(QPalette::WindowText); }

}  // namespace

// Qt Test calls the private slots as tests, with init before and cleanup after each of them, so no
// test depends on the widgets or messages another one left.
class WindowTest : public QObject {
    Q_OBJECT
private slots:
    // The window must be on screen before a test starts, as visibility, geometry and clicks by
    // position mean nothing earlier. A failed check here makes Qt Test skip the slot that would
    // follow.
    void init() {
        test::build_main_window();
        test::ui().root->show();
        QVERIFY(QTest::qWaitForWindowExposed(test::ui().root));
    }
    // A failed QVERIFY or QCOMPARE returns from its slot at once, so a reset at a slot's end could
    // be missed. cleanup still runs then, which is why the lifetime is put back here.
    void cleanup() {
        test::destroy_main_window();
        message_lifetime_ms = 10000;
    }

    void window_has_its_texts_and_widgets() {
        QCOMPARE(test::ui().root->windowTitle(), QString("ZOLT - IP Whitelist"));
        QCOMPARE(test::ui().root->size(), QSize(1100, 740));
        QCOMPARE(test::ui().form_frame->title(), QString("Add Local Instance"));
        QCOMPARE(test::ui().connect_frame->title(), QString("Whitelist My IP"));
        QCOMPARE(test::ui().local_table_frame->title(), QString("Local Instances"));
        QCOMPARE(test::ui().all_table_frame->title(), QString("All VPN Users"));
        QCOMPARE(test::ui().add_button->text(), QString("Add Instance"));
        // In a button's text a single & marks a shortcut letter and && draws one &. The raw text
        // therefore holds the doubled form, which is undone before comparing.
        QCOMPARE(test::ui().connect_btn->text().replace("&&", "&"),
                 QString("Connect & Replace IP"));
        QVERIFY(!test::ui().instance_menu->isEditable());
        QCOMPARE(test::ui().message_label->text(), QString());
        QCOMPARE(test::headings(test::ui().local_model), column_headings(LOCAL_COLUMNS));
        QCOMPARE(test::headings(test::ui().all_users_model), column_headings(USERS_COLUMNS));
        // Columns share the visible width in proportion to their nominal widths.
        for (auto [table, nominal] : {std::pair{test::ui().local_table, QList<int>{300, 220, 80}},
                                      std::pair{test::ui().all_users_table,
                                                QList<int>{160, 160, 160, 240, 120, 120, 120}}}) {
            // Worked example: the local table's nominal widths add up to 600, so in a viewport of
            // 1000 px integer division expects 500, 366 and 133, which is 999. The real columns
            // must fill the 1000 exactly, so some column is wider than its share; hence the
            // tolerance of one pixel per column.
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
        QVERIFY(test::ui().local_table->verticalHeader()->isHidden());
        // With the scroll bar always there, the viewport keeps its width when rows are added, and
        // the column widths with it.
        QCOMPARE(test::ui().local_table->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    }

    // A caption belongs to its entry through QLabel's buddy link, not through position. The search
    // goes over the frame's labels for the one whose buddy is the entry; the pointer stays null
    // when there is none, so it is checked before its text is read.
    void entries_are_named_by_their_captions() {
        const QList<QPair<QLineEdit*, QString>> entries = {
            {test::ui().instance_entry, "Instance Name"},
            {test::ui().company_entry, "Company"},
            {test::ui().staff_entry, "Staff Name"},
            {test::ui().email_entry, "Staff Email"},
            {test::ui().country_entry, "Country"}};
        for (const auto& [entry, caption] : entries) {
            QLabel* buddy_label = nullptr;
            for (auto* l : test::ui().form_frame->findChildren<QLabel*>())
                if (l->buddy() == entry) buddy_label = l;
            QVERIFY2(buddy_label, qPrintable(caption));
            QCOMPARE(buddy_label->text(), caption);
        }
        QCOMPARE(test::ui().connect_btn->accessibleName(), QString("Connect & Replace IP"));
        // A label without an accessible name is announced by its text. A fixed name here would
        // hide the messages from a screen reader.
        QVERIFY(test::ui().message_label->accessibleName().isEmpty());
    }

    // On a machine with scale 1 the lifetime is 300 ms: "first" comes at 0, "second" at 180, and
    // the look at 390 falls after the first one's end (300) but before the second one's (480). If
    // the new message did not restart the timer, the line would be empty by then.
    void newer_message_keeps_its_full_lifetime() {
        // A lifetime of 300 ms, longer on a slow machine, so that the waits keep their order.
        const int tenth = static_cast<int>(30 * test::time_scale());
        message_lifetime_ms = 10 * tenth;
        test::status().show_message("first", "red");
        QTest::qWait(6 * tenth);  // 60 % of the lifetime, as 6 s of 10 s
        test::status().show_message("second", "green");
        QCOMPARE(text_colour(test::ui().message_label), QColor("green"));
        QTest::qWait(7 * tenth);  // the first message's clear would have fired by now
        QCOMPARE(test::ui().message_label->text(), QString("second"));
        // Allows up to three lifetimes for the clear, as a timer may fire late but the text must
        // go in the end.
        QTRY_COMPARE_WITH_TIMEOUT(test::ui().message_label->text(), QString(), 30 * tenth);
        // The clear leaves the colour; the next message sets its own.
        test::status().show_message("third");
        QCOMPARE(text_colour(test::ui().message_label), QColor("black"));
    }

    // Relies on the 10000 ms that cleanup restores. The lower bound leaves 100 ms for the time
    // between the message and the reading.
    void message_lifetime_is_ten_seconds() {
        test::status().show_message("hello", "green");
        QVERIFY(test::status().clear_timer().isActive());
        QVERIFY(test::status().clear_timer().remainingTime() > 9900);
        QVERIFY(test::status().clear_timer().remainingTime() <= 10000);
    }

    void messages_are_plain_text() {
        test::status().show_message("<b>bold</b>");
        // QLabel's default format, AutoText, would take this string for rich text and draw a bold
        // word without its tags.
        QCOMPARE(test::ui().message_label->textFormat(), Qt::PlainText);
        QCOMPARE(test::ui().message_label->text(), QString("<b>bold</b>"));
    }

    void status_line_keeps_the_layout_whatever_the_text() {
        // Takes the rectangle of each visible widget in the window's coordinates. Pending events
        // are handled first, since a layout change asked for by a new text is applied only when
        // its event is processed; without that, the lists could match too early.
        auto geometries = [] {
            QCoreApplication::processEvents();
            QList<QRect> g;
            for (QWidget* w : test::ui().root->findChildren<QWidget*>())
                if (w->isVisible()) g << QRect(w->mapTo(test::ui().root, QPoint(0, 0)), w->size());
            return g;
        };
        const QList<QRect> empty = geometries();
        // The loop appends 21 characters at a time to the 7 of "Error: " and stops at 2002. That
        // is far more than two lines hold, so this text has to be cut.
        QString long_error = "Error: ";
        while (long_error.size() < 2000) long_error += "the service said no, ";
        const QString page =
            "Error: <html><body>\n<h1>Service temporarily unavailable</h1>\n"
            "<p>The server is busy. Please try again later.</p>\n</body></html>";
        // Three views of one message are compared: text() and the tooltip keep it whole, while
        // shown() is what the line draws after wrapping and cutting. Layout stability is checked
        // first, against the rectangles taken while the line was empty.
        for (const QString& text : {long_error, page}) {
            test::status().show_message(text, "red");
            QCOMPARE(geometries(), empty);
            QCOMPARE(test::ui().message_label->text(), text);
            QCOMPARE(test::ui().message_label->toolTip(), text);
            const QString shown = test::status().shown();
            QVERIFY2(shown.count('\n') <= 1,
                     qPrintable(shown));  // two lines, whatever the text holds
            if (text == long_error) {
                QVERIFY2(shown.endsWith(QChar(0x2026)), qPrintable(shown));
                QVERIFY(shown.size() < text.size());
            } else {
                // The line has the frame's width: a text of some 140 characters wraps whole.
                QVERIFY2(!shown.contains(QChar(0x2026)), qPrintable(shown));
                // simplified() turns each run of white space into one space, so the page's own
                // line breaks and those made by wrapping do not count as differences.
                QCOMPARE(shown.simplified(), QString(text).simplified());
            }
        }
        test::status().show_message("short", "green");
        QCOMPARE(test::status().shown(), QString("short"));
        QCOMPARE(geometries(), empty);
    }

    // StepText works by scope: its constructor puts the step's text on the line, its destructor
    // brings back the text and colour from before. The second block shows the exception: when
    // another message has replaced the step's text, the destructor leaves that message alone.
    void step_text_gives_the_line_back_unless_a_newer_message_came() {
        test::status().show_message("✅ Instance added", "green");
        {
            // The object needs a name. An unnamed temporary would be destroyed at the end of this
            // statement and the step's text would be gone before the checks.
            StepText step(test::window().context(), "Reading the register...");
            QCOMPARE(test::ui().message_label->text(), QString("Reading the register..."));
            QCOMPARE(text_colour(test::ui().message_label), QColor("black"));
        }
        QCOMPARE(test::ui().message_label->text(), QString("✅ Instance added"));
        QCOMPARE(text_colour(test::ui().message_label), QColor("green"));
        {
            StepText step(test::window().context(), "Reading the register...");
            test::status().show_message("Error reading DynamoDB: x", "red");
        }
        QCOMPARE(test::ui().message_label->text(), QString("Error reading DynamoDB: x"));
        QCOMPARE(text_colour(test::ui().message_label), QColor("red"));
    }

    void clicks_report_row_and_display_column() {
        // A row is two lists: the cells on display and the hidden values kept beside them. The
        // hidden list's length differs between these two rows.
        test::ui().local_model->append_rows(
            {{{"vpn-a", "Acme", "Delete"}, {"vpn-a||Acme"}}, {{"vpn-b", "", "Delete"}, {"vpn-b"}}});
        QList<CellHit> hits;
        // Runs for primary clicks on the table and turns each into a row and column. The lambda
        // holds hits by reference, so clicks must not outlive this slot's locals.
        bind_table_click(test::ui().local_table, test::window().runner(),
                         [&](const TableClick& e) { hits << identify_cell(e); });
        QTableView* t = test::ui().local_table;
        auto centre = [&](int r, int c) { return t->visualRect(t->model()->index(r, c)).center(); };

        test::click_cell(t, 1, 2);
        test::click_cell(t, 0, 0);
        // The header has a viewport of its own, so a click there goes to another widget than a
        // click on a cell.
        test::click_at(t->horizontalHeader()->viewport(), QPoint(20, 5));
        // Ten pixels under the last row's bottom edge lies in the table's empty area, where no
        // index exists.
        int below = t->visualRect(t->model()->index(1, 0)).bottom() + 10;
        test::click_at(t->viewport(), QPoint(20, below));
        test::click_at(t->viewport(), centre(0, 2), Qt::RightButton);  // not primary

        // Five clicks give four hits, as the right click adds none. Rows count from 0 but columns
        // from 1: the click on model cell (1, 2) is reported as row 1, column 3. The header and
        // the empty area both give row -1, so a handler must check the row before using it.
        QCOMPARE(hits.size(), 4);
        QCOMPARE(hits[0].row, 1);
        QCOMPARE(hits[0].column, 3);
        QCOMPARE(hits[1].row, 0);
        QCOMPARE(hits[1].column, 1);
        QCOMPARE(hits[2].row, -1);
        QCOMPARE(hits[3].row, -1);
    }

    // The window grows from 740 to 1000, which is 260 px. The local table must get none of it and
    // the users' table at least 250, which leaves 10 px for rounding in the layout.
    void extra_height_goes_to_all_users() {
        int local_h = test::ui().local_table->height();
        int all_h = test::ui().all_users_table->height();
        test::ui().root->resize(1100, 1000);
        QTRY_COMPARE(test::ui().root->height(), 1000);
        QCoreApplication::processEvents();
        QCOMPARE(test::ui().local_table->height(), local_h);
        QVERIFY(test::ui().all_users_table->height() >= all_h + 250);
    }

    // The Audit button has its own cell at the right end of the controls' row; the status line
    // and its "Details" link have the row below, the frame's whole width. A press at the
    // button's centre, routed by position from the window, reaches it.
    void audit_button_sits_right_of_the_status_line() {
        QSignalSpy audit(test::ui().audit_btn, &QPushButton::clicked);
        // Counts over both sizes and all three points, as the spy is never emptied: the last
        // comparison expects 6.
        int clicks = 0;
        for (QSize size : {QSize(1100, 740), QSize(1400, 900)}) {
            test::ui().root->resize(size);
            QTRY_COMPARE(test::ui().root->size(), size);
            QCoreApplication::processEvents();
            QWidget* frame = test::ui().connect_frame;
            const QRect button = test::ui().audit_btn->geometry();
            // 10 px in from the frame's border (which is 1 px).
            QVERIFY2(std::abs(button.right() - (frame->width() - 10 - 1)) <= 1,
                     qPrintable(QString::number(button.right())));
            QVERIFY(std::abs(button.center().y() -
                             test::ui().connect_btn->geometry().center().y()) <= 1);
            // These geometries are in the coordinates of the widgets' parent, so they can be
            // compared with each other and with the frame's width without mapping.
            const QRect line = test::ui().message_label->geometry();
            const QRect link = test::ui().details_link->geometry();
            const QRect selector = test::ui().instance_menu->geometry();
            QVERIFY2(line.top() > button.bottom() && line.top() > selector.bottom() &&
                         line.right() < link.left() &&
                         std::abs(link.right() - button.right()) <= 1 &&
                         line.left() <= selector.left(),
                     qPrintable(QString("line %1..%2 from y %3, link %4..%5, button %6..%7")
                                    .arg(line.left())
                                    .arg(line.right())
                                    .arg(line.top())
                                    .arg(link.left())
                                    .arg(link.right())
                                    .arg(button.left())
                                    .arg(button.bottom())));
            QVERIFY(line.width() > frame->width() - 100);
            // The visible widgets in the frame are taken at any depth, apart from the button and
            // what it contains. A container wrapped around the button would overlap it and fail
            // here too, so the button has to sit directly in the frame.
            for (QWidget* w : frame->findChildren<QWidget*>())
                if (w != test::ui().audit_btn && w->isVisible() &&
                    !test::ui().audit_btn->isAncestorOf(w))
                    QVERIFY2(!QRect(w->mapTo(frame, QPoint()), w->size()).intersects(button),
                             qPrintable(w->metaObject()->className()));
            // With a long failure on the line too.
            test::status().show_message(QString("Error: ") + QString("x ").repeated(500), "red");
            // The centre and two points near opposite corners: a widget that covered just an edge
            // of the button would take one of these presses, and the count would stay behind.
            for (QPoint p :
                 {test::ui().audit_btn->rect().center(), QPoint(2, 2),
                  QPoint(test::ui().audit_btn->width() - 3, test::ui().audit_btn->height() - 3)}) {
                test::click_at(test::ui().audit_btn, p);
                QCOMPARE(audit.size(), ++clicks);
            }
        }
    }

    // At the window's smallest size, and at 800x560, no control covers another (nor leaves its
    // frame) and a successful Connect's whole text shows.
    void small_windows_keep_every_control_apart() {
        const QString connected =
            "✅ Connected: vpn-a (203.0.113.7); 0.0.0.0/0 removed (vpn-a no longer admits everyone)";
        // The first size cannot be had: resize() raises 1x1 to the window's minimum, which is how
        // the smallest window is reached. The second must be granted exactly.
        for (QSize asked : {QSize(1, 1), QSize(800, 560)}) {
            test::ui().root->resize(asked);
            QCoreApplication::processEvents();
            const QSize size = test::ui().root->size();
            // A laptop's screen holds the smallest window.
            QCOMPARE(size, asked.width() > 1 ? asked : test::ui().root->minimumSize());
            test::status().show_message(connected, "green");
            QList<QWidget*> controls;
            // Gathers the controls a person can use, plus the status line. Visibility is asked
            // relative to the window, so the hidden Cancel button is left out; it shares the Audit
            // button's cell and would count as an overlap.
            for (QWidget* w : test::ui().root->findChildren<QWidget*>())
                if (w->isVisibleTo(test::ui().root) &&
                    (qobject_cast<QAbstractButton*>(w) || qobject_cast<QLineEdit*>(w) ||
                     qobject_cast<QComboBox*>(w) || qobject_cast<QTableView*>(w) ||
                     w == test::ui().message_label))
                    controls << w;
            auto place = [](QWidget* w) {
                return QRect(w->mapTo(test::ui().root, QPoint()), w->size());
            };
            // Each control must lie inside the window and also inside its direct parent, because a
            // child that reaches past its parent is clipped even where the window has room.
            for (QWidget* a : controls) {
                QVERIFY2(test::ui().root->rect().contains(place(a)),
                         qPrintable(a->accessibleName() + " " + a->metaObject()->className()));
                QVERIFY2(!a->parentWidget() ||
                             QRect(QPoint(), a->parentWidget()->size()).contains(a->geometry()),
                         qPrintable(a->accessibleName() + " leaves its frame"));
                // Pairs in which one widget contains the other are left out, as they overlap by
                // nature.
                for (QWidget* b : controls)
                    if (a != b && !a->isAncestorOf(b) && !b->isAncestorOf(a))
                        QVERIFY2(
                            !place(a).intersects(place(b)),
                            qPrintable(QString("%1 (%2) and %3 (%4) at %5x%6")
                                           .arg(a->accessibleName(), a->metaObject()->className(),
                                                b->accessibleName(), b->metaObject()->className())
                                           .arg(size.width())
                                           .arg(size.height())));
            }
            const QString shown = test::status().shown();
            QVERIFY2(!shown.contains(QChar(0x2026)), qPrintable(shown));
            QCOMPARE(shown.simplified(), connected);
        }
    }

    // While an action only reads, "Cancel" stands in the Audit button's cell, at its place and of
    // its size, and a press at its centre reaches it.
    void cancel_takes_the_audit_buttons_place() {
        // Lets the layout settle first, so that the Audit button's rectangle is final when
        // Cancel's is compared with it.
        QCoreApplication::processEvents();
        const QRect audit = test::ui().audit_btn->geometry();
        // The action blocks on this promise while the test goes on in its own thread. share()
        // gives a future that can be copied, and the lambda with it. Should a check fail and
        // return early, the promise's destructor also ends the wait, so the action is not left
        // hanging.
        std::promise<void> release;
        QVERIFY(test::window().run(
            [held = release.get_future().share()](ActionContext&) { held.wait(); }));
        QTRY_VERIFY(test::ui().cancel_btn->isVisible());
        QVERIFY(!test::ui().audit_btn->isVisible());
        QCOMPARE(test::ui().cancel_btn->geometry(), audit);  // at once, before any event is handled
        QSignalSpy cancel(test::ui().cancel_btn, &QPushButton::clicked);
        test::click_centre(test::ui().cancel_btn);
        QCOMPARE(cancel.size(), 1);
        // "Cancelled" is on the line although the action is still blocked: the message answers the
        // press and does not wait for the action's end.
        QCOMPARE(test::ui().message_label->text(), QString("Cancelled"));
        // Cancel does not wake a wait on this promise, so the action can end only once the value
        // is set. After that the two buttons change places again.
        release.set_value();
        QVERIFY(test::wait_for_actions());
        QVERIFY(test::ui().audit_btn->isVisible() && !test::ui().cancel_btn->isVisible());
        QCOMPARE(test::ui().audit_btn->geometry(), audit);
    }

    // A failure opens in full from the "Details" link or from the line itself; the line keeps
    // its text and colour.
    void failure_details_open_from_the_link_and_the_line() {
        // The facts travel beside the message: the line shows only the text, and the dialog adds
        // these fields under it.
        FailureDetails facts;
        facts.action = "add_instance";
        facts.operation = "PutItem";
        facts.aws_message =
            "User: arn:aws:iam::111122223333:user/ann is not authorized to perform: "
            "dynamodb:PutItem on resource: arn:aws:dynamodb:us-east-1:111122223333:table/"
            "tbl_dorbe_vpn";
        facts.request_id = "REQ-123";
        const QString text =
            "Error: AccessDeniedException: access denied: the key may not call PutItem";
        test::status().show_failure(text, facts);
        QVERIFY(test::ui().details_link->isVisible());
        // Both ways in must give the same dialog, so the whole round of open, copy and close runs
        // once for each.
        for (QWidget* opener : {static_cast<QWidget*>(test::ui().details_link),
                                static_cast<QWidget*>(test::ui().message_label)}) {
            test::click_centre(opener);
            QVERIFY2(test::details_ui().dialog, opener->metaObject()->className());
            QVERIFY(QTest::qWaitForWindowExposed(test::details_ui().dialog));
            const QString shown = test::details_ui().text->toPlainText();
            QCOMPARE(shown, text +
                                "\n\nAWS's message: " + QString::fromStdString(facts.aws_message) +
                                "\nRequest ID: REQ-123\nOperation: PutItem\nAction: add_instance"
                                "\nVersion: ZOLT IP Whitelist " ZOLT_VERSION "\n");
            QVERIFY(test::details_ui().text->isReadOnly());
            // Empties the clipboard, since in the second round the text copied in the first would
            // otherwise satisfy the comparison even if Copy did nothing.
            QGuiApplication::clipboard()->clear();
            test::click_centre(test::details_ui().copy_btn);
            QCOMPARE(QGuiApplication::clipboard()->text(), shown);
            test::click_centre(test::details_ui().close_btn);
            // The dialog pointer may become null only after more events are handled, so the test
            // waits for it. The next round needs it null to tell a new dialog from the old one.
            QTRY_VERIFY(!test::details_ui().dialog);
            QCOMPARE(test::ui().message_label->text(), text);
            QCOMPARE(text_colour(test::ui().message_label), QColor("red"));
        }
        // A newer message drops the failure's facts and the link.
        test::status().show_message("✅ Connected: vpn-a (203.0.113.7)", "green");
        QVERIFY(!test::ui().details_link->isVisible());
        // The line opens the dialog for a success too. With no facts to show, the report is just
        // the text and the version.
        test::click_centre(test::ui().message_label);
        QVERIFY(test::details_ui().dialog);
        QCOMPARE(test::details_ui().text->toPlainText(),
                 "✅ Connected: vpn-a (203.0.113.7)\n\nVersion: ZOLT IP Whitelist " ZOLT_VERSION
                 "\n");
        test::details_ui().dialog->close();
        QTRY_VERIFY(!test::details_ui().dialog);
        // The clear timer takes the text but leaves the link, which still opens the failure,
        // until the next action starts.
        message_lifetime_ms = 50;
        // The lifetime is 50 ms now, so the text soon goes while the facts stay; the tooltip and
        // the dialog show the failure's text after the line is empty.
        test::status().show_failure("Error: x", facts);
        QTRY_VERIFY(test::ui().message_label->text().isEmpty());
        QVERIFY(test::ui().details_link->isVisible());
        QCOMPARE(test::ui().details_link->toolTip(), QString("Error: x"));
        test::click_centre(test::ui().details_link);
        QVERIFY(test::details_ui().dialog);
        QVERIFY2(test::details_ui().text->toPlainText().startsWith("Error: x\n\nAWS's message: "),
                 qPrintable(test::details_ui().text->toPlainText()));
        test::details_ui().dialog->close();
        QTRY_VERIFY(!test::details_ui().dialog);
        // Even an action that does nothing drops the old failure, and does so as it starts: the
        // link is hidden by the time run() returns. With the line empty as well, a click on it has
        // nothing to open.
        QVERIFY(test::window().run([](ActionContext&) {}));
        QVERIFY(!test::ui().details_link->isVisible());
        QVERIFY(test::wait_for_actions());
        QVERIFY(!test::ui().details_link->isVisible());
        test::click_centre(test::ui().message_label);
        QVERIFY(!test::details_ui().dialog);
    }

    // An action's texts stay while it runs, however long: the last one's lifetime starts at the
    // action's end. A text from before the action still clears on time.
    void an_actions_text_clears_only_after_its_end() {
        const int tenth = static_cast<int>(30 * test::time_scale());
        message_lifetime_ms = 10 * tenth;
        test::status().show_message("from before");
        // One promise per stage, so the test decides when the action moves on: before any text,
        // during the step, and after the outcome.
        std::promise<void> begin_release, step_release, end_release;
        QVERIFY(test::window().run([begin = begin_release.get_future().share(),
                                    step = step_release.get_future().share(),
                                    end = end_release.get_future().share()](ActionContext& c) {
            begin.wait();
            {
                // Lives in an inner block so that its destructor runs before the outcome is
                // written. The outcome is then the last text and nothing is put back over it.
                StepText reading(c, "Updating the allow-list of vpn-a...");
                step.wait();
            }
            c.outcome("✅ Connected: vpn-a (203.0.113.7)", Tone::success);
            end.wait();
        }));
        // The action has started but is held before its first text, so this clear is the older
        // message's own timer at work.
        QTRY_COMPARE_WITH_TIMEOUT(test::ui().message_label->text(), QString(), 30 * tenth);
        begin_release.set_value();
        QTRY_COMPARE(test::ui().message_label->text(),
                     QString("Updating the allow-list of vpn-a..."));
        QTest::qWait(15 * tenth);  // longer than a lifetime: the step's text stays
        QCOMPARE(test::ui().message_label->text(), QString("Updating the allow-list of vpn-a..."));
        step_release.set_value();
        QTRY_COMPARE(test::ui().message_label->text(), QString("✅ Connected: vpn-a (203.0.113.7)"));
        // Half a lifetime longer than the outcome could stay if its time ran from when it was
        // shown. No timer is active yet, since the action has not returned.
        QTest::qWait(15 * tenth);
        QCOMPARE(test::ui().message_label->text(), QString("✅ Connected: vpn-a (203.0.113.7)"));
        QVERIFY(!test::status().clear_timer().isActive());
        end_release.set_value();
        QVERIFY(test::wait_for_actions());
        QCOMPARE(test::ui().message_label->text(), QString("✅ Connected: vpn-a (203.0.113.7)"));
        QVERIFY(test::status().clear_timer().isActive());
        // At scale 1, more than 150 of the 300 ms must be left. Counted from the outcome's
        // appearance, at least 450 ms ago, nothing would be.
        QVERIFY(test::status().clear_timer().remainingTime() > 5 * tenth);
        QTRY_COMPARE_WITH_TIMEOUT(test::ui().message_label->text(), QString(), 30 * tenth);
    }

    // Three states in turn: an empty line, a failure on the line with an action running, and the
    // same failure after the action. Only the last one opens the dialog, so it was the running
    // action that held the clicks back, not a lack of text.
    void nothing_opens_while_the_line_is_empty_or_an_action_runs() {
        test::click_centre(test::ui().message_label);
        QVERIFY(!test::details_ui().dialog);
        test::status().show_failure("Error: x", FailureDetails{});
        {
            // An action on the window's runner, held until the clicks are done.
            std::promise<void> release;
            QVERIFY(test::window().run(
                [held = release.get_future().share()](ActionContext&) { held.wait(); }));
            QVERIFY(test::action_running());
            test::click_centre(test::ui().message_label);
            QVERIFY(!test::details_ui().dialog);
            test::click_centre(test::ui().details_link);
            QVERIFY(!test::details_ui().dialog);
            release.set_value();
            QVERIFY(test::wait_for_actions());
        }
        test::click_centre(test::ui().message_label);
        QVERIFY(test::details_ui().dialog);
    }

    // Whatever a failure holds, the dialog shows it as plain text, bounded, with nothing that
    // acts; Copy copies exactly that.
    void details_show_bad_text_plainly_and_bounded() {
        // The phrase has 19 characters, so it is repeated 102400 / 19 + 1 = 5390 times. That makes
        // 102410 characters, and 102417 with "Error: ", just over 100 KiB.
        const QString huge =
            "Error: " + QString("a service said no; ").repeated(100 * 1024 / 19 + 1);
        // The zero character is added as a QChar because a zero inside a literal would end the
        // string there. 0x85 stands for the control range 0x80 to 0x9f.
        const QString controls = QString("Error: bell\a esc\x1b[31m cr\rnul") + QChar(0) +
                                 "del\x7f c1" + QChar(0x85) + "end";
        const QString markup =
            "Error: <html><body><h1>503</h1><a href=\"x\">&amp;</a></body></html>";
        struct Case {
            QString text;
            // A failed QVERIFY in one of these lambdas returns from the lambda only. The test is
            // marked as failed, but the loop goes on and still closes the dialog.
            std::function<void(const QString& shown)> check;
        } cases[] = {
            {huge,
             [&](const QString& shown) {
                 // Checks the input itself first, so that the bound on the output means something.
                 // The 9000 bytes cover the whole report, with the note on what was left out and
                 // the version line.
                 QVERIFY(huge.toUtf8().size() >= 100 * 1024);
                 QVERIFY2(shown.toUtf8().size() < 9000, qPrintable(QString::number(shown.size())));
                 QVERIFY(shown.startsWith(huge.left(200)));
                 QVERIFY(shown.contains("more bytes not shown"));
             }},
            {controls,
             [&](const QString& shown) {
                 for (QChar c : shown)
                     QVERIFY2(c == '\n' || (c.unicode() >= 0x20 && c.unicode() != 0x7f &&
                                            (c.unicode() < 0x80 || c.unicode() > 0x9f)),
                              qPrintable(QString::number(c.unicode(), 16)));
                 // Control characters appear as Unicode's control pictures, at 0x2400 plus their
                 // code: bell 0x07 as 0x2407, escape 0x1b as 0x241b, return 0x0d as 0x240d. Delete
                 // has its own place, 0x2421. For 0x85 only the loop above speaks: it must not
                 // come through raw.
                 QVERIFY(shown.startsWith(
                     "Error: bell\u2407 esc\u241b[31m cr\u240dnul\u2400del\u2421"));
             }},
            {markup, [&](const QString& shown) { QVERIFY(shown.startsWith(markup + "\n")); }},
        };
        for (const auto& c : cases) {
            test::status().show_failure(c.text, FailureDetails{});
            QCOMPARE(test::ui().message_label->text(), c.text);  // the line's own text is untouched
            test::click_centre(test::ui().details_link);
            QVERIFY(test::details_ui().dialog);
            QCOMPARE(test::details_ui().text->document()->toPlainText(),
                     test::details_ui().text->toPlainText());
            const QString shown = test::details_ui().text->toPlainText();
            // Runs the case's own check. The toHtml() test after it works because typed markup is
            // written there as "&lt;h1"; a bare "<h1" would mean the text had been parsed into a
            // heading.
            c.check(shown);
            // Plain text: the document holds no markup of its own (no links, no headings).
            QVERIFY(!test::details_ui().text->document()->toHtml().contains("<h1"));
            test::click_centre(test::details_ui().copy_btn);
            QCOMPARE(QGuiApplication::clipboard()->text(), shown);
            test::details_ui().dialog->close();
            QTRY_VERIFY(!test::details_ui().dialog);
        }
    }

    // ask_yes_no returns only once the question is answered, so the answerer has to exist before
    // the call. It records each dialog as "title|text". Each one lives in its own block, so that
    // two never compete for a question. Dismissal without a button counts as no.
    void dialogs_answer_yes_no_and_dismissal() {
        {
            test::DialogAnswerer yes(QMessageBox::Yes);
            QVERIFY(test::window().dialogs().ask_yes_no("Revoke", "Remove <i>this</i>?"));
            QCOMPARE(yes.seen(), QStringList{"Revoke|Remove <i>this</i>?"});
        }
        {
            test::DialogAnswerer no(QMessageBox::No);
            QVERIFY(!test::window().dialogs().ask_yes_no("Revoke", "x"));
        }
        {
            test::DialogAnswerer escape(QMessageBox::NoButton);
            QVERIFY(!test::window().dialogs().ask_yes_no("Revoke", "x"));
            QCOMPARE(escape.seen().size(), 1);
        }
        test::DialogAnswerer ok(QMessageBox::Ok);
        test::window().dialogs().warn("Warning", "Select an instance first!");
        QCOMPARE(ok.seen(), QStringList{"Warning|Select an instance first!"});
    }

    // Qt's own checks of the model contract (signals, indexes, row counts) over every change the
    // views make: filling, refilling, clearing, a clear of nothing.
    // The time a question waits for the person is not counted on the asking thread's own clock,
    // on which the requests' bounds run.
    void a_question_stands_the_actions_clock_still() {
        const int wait_ms = static_cast<int>(300 * test::time_scale());
        // The callback holds the question open for wait_ms before the answer is given, standing in
        // for a person who takes time to decide.
        test::DialogAnswerer yes(QMessageBox::Yes, [wait_ms] { QTest::qWait(wait_ms); });
        // Written by the action's thread and read by the test's, hence atomic. The wall time's
        // start value of -1 fails its check if the action never got that far.
        std::atomic<long long> own_ms{-1}, wall_ms{-1};
        std::atomic<bool> answer{false};
        QVERIFY(test::window().run([&](ActionContext& c) {
            // Two clocks are read on the action's thread, before and after the question. The
            // steady clock counts the wait; own_time_now() must not.
            const auto own = aws::own_time_now();
            const auto wall = std::chrono::steady_clock::now();
            answer = c.ask("Warning", "Remove ::/0?");
            own_ms =
                std::chrono::duration_cast<std::chrono::milliseconds>(aws::own_time_now() - own)
                    .count();
            wall_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - wall)
                          .count();
        }));
        // The action is blocked in ask() until the dialog is answered, so the results are read
        // only after it has ended.
        QVERIFY(test::wait_for_actions());
        QCOMPARE(yes.seen(), QStringList{"Warning|Remove ::/0?"});
        QVERIFY(answer);
        QVERIFY2(wall_ms >= wait_ms, qPrintable(QString::number(wall_ms)));
        // At scale 1 the wall time is at least 300 ms and the action's own time under 100, which
        // leaves room for the work around the question itself.
        QVERIFY2(own_ms < wait_ms / 3, qPrintable(QString::number(own_ms)));
    }

    void row_model_keeps_the_model_contract() {
        RowTableModel model(column_headings(USERS_COLUMNS));
        // The tester listens to the model's signals and reports a broken rule as a test failure,
        // so the calls below are checked even where no line compares anything. It is declared
        // after the model and so is destroyed before it.
        QAbstractItemModelTester tester(&model,
                                        QAbstractItemModelTester::FailureReportingMode::QtTest);
        // Builds a full row: seven cells, one for each column, and three hidden values.
        auto row = [](const std::string& id) {
            return TableRow{{"vpn-" + id, "Acme", "Ann", "a@b", "1.1.1.1", "SG", "Revoke"},
                            {id, "vpn-" + id, "1.1.1.1"}};
        };
        // Clearing a model with no rows and, further down, appending an empty list are the edge
        // cases: neither may announce a change, as a range of no rows would have its last row
        // before its first.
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
        // Row 3 is one past the end of three rows, so index() gives an invalid index and data()
        // must answer it with an empty QVariant.
        QVERIFY(!model.data(model.index(3, 0), Qt::DisplayRole).isValid());
        QCOMPARE(model.rowCount(model.index(0, 0)), 0);  // a table: no children
        model.clear_rows();
        QCOMPARE(model.rowCount(), 0);
        // Missing cells read as empty strings, so a short row is shown without reading past its
        // list.
        model.append_rows({TableRow{{"short"}, {}}});  // fewer cells than columns
        QCOMPARE(test::shown_row(&model, 0), (QStringList{"short", "", "", "", "", "", ""}));
    }
};

// Supplies main() with the application object that widgets need. The .moc file is included after
// it because a Q_OBJECT class defined in a .cpp file needs its generated code in the same file.
QTEST_MAIN(WindowTest)
#include "window_test.moc"
