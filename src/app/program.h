// What the window and its actions share for the whole run: the settings, the DynamoDB client
// (its connection is kept), the handle of the register table, and the connections that each
// action's Lightsail client and address lookup leave to the next. Start-up makes one and hands it
// to the window; tests make their own.
#pragma once

#include <memory>
#include <string>

#include "app/settings.h"
#include "aws/dynamodb.h"
#include "aws/https.h"
#include "register/records.h"

namespace zolt {

struct Program {
    // Sends nothing; missing credentials show up in the first action.
    explicit Program(Settings given)
        : settings(std::move(given)), dynamo(client_config()), table(dynamo, TABLE_NAME) {}
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    // The settings' configurations, with the run's kept connections: the actions make their
    // Lightsail clients and address lookups with these, and the register's client is made with
    // it, so that the clients an update makes of its config for work beside it (the Scan, the
    // write-ahead) find its connections too.
    aws::ClientConfig client_config() const {
        aws::ClientConfig c = settings.client_config();
        c.kept_connections = kept;
        return c;
    }
    LookupConfig lookup_config() const {
        LookupConfig c = settings.lookup_config();
        c.kept_connections = kept;
        return c;
    }

    const Settings settings;
    // Before `dynamo`, which is made with it.
    const std::shared_ptr<aws::KeptConnections> kept = std::make_shared<aws::KeptConnections>();
    aws::DynamoDbClient dynamo;
    RecordTable table;
    // Set when the window opens: why the local list could not be read (instance_list.h,
    // open_instance_list), for the window to say once; empty when it was read.
    std::string instance_list_problem;
};

}  // namespace zolt
