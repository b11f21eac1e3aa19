// What a failure's console line and its details dialog say, from the failure itself.
#include "app/failure.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <utility>

#include "aws/error.h"

using zolt::aws::AwsError;

namespace {

AwsError denied() {
    AwsError e("AccessDeniedException", "access denied: the key may not call PutItem", 400,
               "REQ-7");
    e.set_origin("PutItem",
                 "User: arn:aws:iam::111122223333:user/ann is not authorized to perform: "
                 "dynamodb:PutItem");
    return e;
}

}  // namespace

TEST(Failure, FactsComeFromTheAwsErrorEvenWhenNested) {
    const AwsError plain = denied();
    std::exception_ptr nested;
    try {
        try {
            throw denied();
        } catch (...) {
            std::throw_with_nested(std::runtime_error("the allow-list of vpn-a is unchanged"));
        }
    } catch (...) {
        nested = std::current_exception();
    }
    for (const auto& d :
         {zolt::describe_failure("add_instance", plain), zolt::describe_failure("x", nested)}) {
        EXPECT_EQ(d.operation, "PutItem");
        EXPECT_EQ(d.request_id, "REQ-7");
        EXPECT_EQ(d.aws_message, plain.service_message());
        EXPECT_EQ(zolt::console_extras(d),
                  "; AWS: " + plain.service_message() + " (Request ID: REQ-7)");
    }
    // AWS's words already in the text are not repeated.
    AwsError not_found("NotFoundException", "The Instance does not exist", 400, "REQ-8");
    not_found.set_origin("GetInstancePortStates", "The Instance does not exist");
    const auto d = zolt::describe_failure("revoke_ip", not_found);
    EXPECT_EQ(d.aws_message, "");
    EXPECT_EQ(zolt::console_extras(d), " (Request ID: REQ-8)");
    // Not an AWS failure: nothing to add.
    EXPECT_EQ(zolt::console_extras(zolt::describe_failure("x", std::runtime_error("disk full"))),
              "");
}

// The details name the action as the window does; the console's contexts keep the code's names.
TEST(Failure, DetailsNameTheActionAsAPersonReadsIt) {
    const std::pair<const char*, const char*> cases[] = {
        {"replace_ip_public_ports", "Connect & Replace IP"},
        {"add_instance", "Add Instance"},
        {"audit_allow_list", "Audit"},
        {"remove_range", "Audit: Remove"},
        {"revoke_ip", "Revoke"},
        {"revoke_record", "Revoke"},
        {"scanning DynamoDB", "Reading the register (All VPN Users)"},
        {"start-up", "Start-up"},
        {"status", "status"},  // a command's word stays
        {"", ""},
    };
    for (const auto& [where, title] : cases) {
        EXPECT_EQ(zolt::action_title(where), title) << where;
        EXPECT_EQ(zolt::describe_failure(where, denied()).action, title) << where;
        EXPECT_EQ(zolt::describe_failure(where, std::exception_ptr{}).action, title) << where;
    }
    zolt::FailureDetails d = zolt::describe_failure("replace_ip_public_ports", denied());
    d.text = "Error: x";
    EXPECT_NE(zolt::details_text(d).find("\nAction: Connect & Replace IP\n"), std::string::npos)
        << zolt::details_text(d);
}

TEST(Failure, DetailsTextIsPlainAndBounded) {
    zolt::FailureDetails d;
    d.text =
        "Error: a\x01"
        "b\r\nc\x1b[0m\x7f"
        "\xC2\x85"
        "end";
    d.request_id = "R";
    EXPECT_EQ(zolt::details_text(d),
              "Error: a\u2401b\nc\u241b[0m\u2421\uFFFDend\n\nRequest ID: R\nVersion: ZOLT IP "
              "Whitelist " ZOLT_VERSION "\n");
    // A long text is cut at a character's start, and says how much is left out.
    d.text = std::string(zolt::DETAILS_FIELD_LIMIT - 1, 'a') + "\u00e9" + std::string(50, 'b');
    const std::string shown = zolt::details_text(d);
    EXPECT_EQ(shown.substr(0, zolt::DETAILS_FIELD_LIMIT - 1),
              std::string(zolt::DETAILS_FIELD_LIMIT - 1, 'a'));
    EXPECT_EQ(shown.substr(zolt::DETAILS_FIELD_LIMIT - 1, 3), "\u2026");
    EXPECT_NE(shown.find("(52 more bytes not shown)"), std::string::npos);
}
