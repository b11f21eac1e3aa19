// What the window and its actions share for the whole run: the settings, the DynamoDB client
// (its connection is kept) and the handle of the register table. Start-up makes one and hands it
// to the window; tests make their own.
#pragma once

#include <string>

#include "app/settings.h"
#include "aws/dynamodb.h"
#include "register/records.h"

namespace zolt {

struct Program {
    // Sends nothing; missing credentials show up in the first action.
    explicit Program(Settings given)
        : settings(std::move(given)), dynamo(settings.client_config()), table(dynamo, TABLE_NAME) {}
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    const Settings settings;
    aws::DynamoDbClient dynamo;
    RecordTable table;
    // Set when the window opens: why the local list could not be read (instance_list.h,
    // open_instance_list), for the window to say once; empty when it was read.
    std::string instance_list_problem;
};

}  // namespace zolt
