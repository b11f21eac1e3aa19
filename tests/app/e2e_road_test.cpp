// The typical road through the real window, wired as start-up wires it, against the peers over
// HTTPS: add a registration, connect, revoke it, delete the local instance. Every step is checked
// where it lands: the register, the allow-list, the local file, the window and the console.
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableView>
#include <QtTest>

#include "app/row_table_model.h"
#include "app/settings.h"
#include "app/startup.h"
#include "app/window.h"
#include "aws/dynamodb.h"
#include "instances/instance_list.h"
#include "instances/local_views.h"
#include "register/records.h"
#include "register/users_view.h"
#include "support/actions.h"
#include "support/capture.h"
#include "support/console.h"
#include "support/dialogs.h"
#include "support/mouse.h"
#include "support/program.h"
#include "support/services.h"
#include "support/table.h"
#include "support/window.h"

using namespace zolt;
using nlohmann::json;
using Cidrs = std::vector<std::string>;
using Keys = std::vector<std::string>;

namespace {

void click_cell(QTableView* t, int row, int col) {
    test::click_cell(t, row, col);
    QVERIFY(test::wait_for_actions());
}

int row_with_ip(const QString& ip) {
    for (int r = 0; r < test::ui().all_users_model->rowCount(); ++r)
        if (test::shown_row(test::ui().all_users_model, r)[4] == ip) return r;
    return -1;
}

QStringList lines(const std::string& text) {
    QStringList out = QString::fromStdString(text).split('\n');
    out.removeAll(QString());
    return out;
}

}  // namespace

class E2eRoadTest : public QObject {
    Q_OBJECT

private slots:
    void add_connect_revoke_delete() {
        test::Services peers(/*tls=*/true);
        // A colleague is already registered and allowed on vpn-a.
        peers.set_instance("vpn-a", Cidrs{"198.51.100.9/32"});
        peers.set_instance("vpn-b", Cidrs{"0.0.0.0/0"});
        peers.dynamo().control(
            "POST", "/_control/items",
            {{"table", TABLE_NAME},
             {"items",
              {item_from_record({"colleague", "vpn-a", "Acme", "Cy", "cy@acme.example",
                                 "198.51.100.9", "SG", 1})}}});

        test::renew_program();
        test::open_window(test::program());
        QVERIFY(test::wait_for_actions());
        test::ui().root->show();
        QVERIFY(QTest::qWaitForWindowExposed(test::ui().root));
        QCOMPARE(test::ui().all_users_model->rowCount(), 0);  // vpn-a is not on the local list yet

        // Add
        test::ui().instance_entry->setText("vpn-a");
        test::ui().company_entry->setText("Acme");
        test::ui().staff_entry->setText("Ann");
        test::ui().email_entry->setText("ann@acme.example");
        test::ui().country_entry->setText("Singapore");
        test::click_centre(test::ui().add_button);
        QVERIFY(test::wait_for_actions());
        QCOMPARE(test::ui().message_label->text(),
                 QString("✅ Instance added: vpn-a (203.0.113.7) [not connected yet]"));
        QCOMPARE(load_instances(test::settings().INSTANCE_FILE), Keys{"vpn-a||Acme"});
        auto items = peers.items();
        QCOMPARE(items.size(), size_t(2));
        VpnUserRecord ann =
            record_from_item(items[0]["id"]["S"] == "colleague" ? items[1] : items[0]);
        QCOMPARE(ann.userName, std::string("Ann"));
        QCOMPARE(ann.ip, std::string("203.0.113.7"));
        QCOMPARE(ann.country, std::string("Singapore"));
        QCOMPARE(test::ui().local_model->rowCount(), 1);
        QCOMPARE(test::ui().all_users_model->rowCount(),
                 2);  // oldest first: the colleague, then Ann
        QCOMPARE(row_with_ip("203.0.113.7"), 1);
        QCOMPARE(peers.allow_list("vpn-a"), Cidrs{"198.51.100.9/32"});  // not connected yet

        // Connect
        peers.reset();
        QCOMPARE(test::window().instance_var(), QString("vpn-a||Acme"));
        test::click_centre(test::ui().connect_btn);
        QVERIFY(test::wait_for_actions());
        // Read first: every control call is a connection of its own (the stats call included).
        const json lightsail_stats = peers.lightsail().control("GET", "/_control/stats");
        QCOMPARE(lightsail_stats["connections"].get<int>(), 1 + 1);
        QCOMPARE(lightsail_stats["requests"].get<int>(), 3);
        QCOMPARE(peers.echo().control("GET", "/_control/stats")["requests"].get<int>(), 1);
        QCOMPARE(test::ui().message_label->text(), QString("✅ Connected: vpn-a (203.0.113.7)"));
        QCOMPARE(peers.allow_list("vpn-a"), (Cidrs{"198.51.100.9/32", "203.0.113.7/32"}));
        QCOMPARE(peers.allow_list("vpn-b"), Cidrs{"0.0.0.0/0"});
        QCOMPARE(peers.lightsail_calls(), (Keys{"GetInstancePortStates", "PutInstancePublicPorts",
                                                "GetInstancePortStates"}));

        // Revoke Ann's row
        peers.reset();
        {
            test::DialogAnswerer yes(QMessageBox::Yes);
            test::CaptureConsole out;
            click_cell(test::ui().all_users_table, row_with_ip("203.0.113.7"),
                       column(UsersColumn::action));
            QCOMPARE(yes.seen(),
                     QStringList{"Revoke|Remove this VPN access for vpn-a - 203.0.113.7?"});
            QCOMPARE(lines(out.out()),
                     (QStringList{
                         "🔹 Starting revoke_ip for instance 'vpn-a' and IP '203.0.113.7'",
                         "✅ Connected to Lightsail client",
                         "Current allowed CIDRs on port 443: ['198.51.100.9/32', '203.0.113.7/32']",
                         "✅ Successfully updated CIDRs for vpn-a: ['198.51.100.9/32']"}));
        }
        QCOMPARE(test::ui().message_label->text(), QString("⛔ Revoked vpn-a - 203.0.113.7"));
        QCOMPARE(peers.allow_list("vpn-a"), Cidrs{"198.51.100.9/32"});
        items = peers.items();
        // The lease item stays, holding what the allow-list is meant to be; it is no record.
        std::erase_if(items, [](const json& item) {
            return is_lease_id(item["id"]["S"].get<std::string>());
        });
        QCOMPARE(items.size(), size_t(1));
        QCOMPARE(items[0]["id"]["S"].get<std::string>(), std::string("colleague"));
        QCOMPARE(test::ui().all_users_model->rowCount(), 1);
        QCOMPARE(test::shown_row(test::ui().all_users_model, 0)[2], QString("Cy"));
        QCOMPARE(load_instances(test::settings().INSTANCE_FILE), Keys{"vpn-a||Acme"});

        // Delete the local instance: the file and the views change (its users go), nothing is
        // sent.
        peers.reset();
        click_cell(test::ui().local_table, 0, column(LocalColumn::action));
        QCOMPARE(test::ui().message_label->text(),
                 QString("⛔ Deleted local instance: vpn-a||Acme"));
        QCOMPARE(load_instances(test::settings().INSTANCE_FILE), Keys{});
        QCOMPARE(test::ui().local_model->rowCount(), 0);
        QCOMPARE(test::ui().instance_menu->count(), 0);
        QCOMPARE(test::ui().all_users_model->rowCount(), 0);  // filtered, not read again
        for (test::Peer* p : {&peers.lightsail(), &peers.dynamo(), &peers.echo()})
            QCOMPARE(p->control("GET", "/_control/stats")["requests"].get<int>(), 0);

        test::destroy_main_window();
        test::drop_program();
    }
};

QTEST_MAIN(E2eRoadTest)
#include "e2e_road_test.moc"
