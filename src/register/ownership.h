// Connect, Revoke and the audit's "Remove stale" with the register kept in agreement with the
// allow-list: each address Connect puts on a list is claimed by its person's record, from before
// the Open until it comes off again.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "firewall/revoke.h"
#include "register/records.h"

namespace zolt {

struct ConnectOutcome {
    std::string text;                   // "✅ Connected: vpn-a (ip); replaced old"
    std::vector<std::string> replaced;  // bare addresses taken off
    std::string record_id;              // the record that now claims ip; empty when none
    UpdateResult update;
};

// Puts ip on the allow-list of the key's server and, in the same update, takes off what this
// machine's newest registration for the key claimed (registrations: the registrations file).
// Without a usable registration it adds only, and says why on the console. Throws like
// update_allow_list.
ConnectOutcome connect_replacing(aws::LightsailClient& client, RecordTable* table,
                                 const std::filesystem::path& registrations, const std::string& key,
                                 const std::string& ip, UpdateOptions options);
// The same, with the address looked up by `address` while the lease is taken and the rule read
// (it may wait for a lookup started before; it is called once, on the calling thread). Its
// failure passes through as it was thrown, after the lease is given back.
ConnectOutcome connect_replacing(aws::LightsailClient& client, RecordTable* table,
                                 const std::filesystem::path& registrations, const std::string& key,
                                 const std::function<std::string()>& address,
                                 UpdateOptions options);

struct RevokeOwnedOutcome {
    RevokeOutcome outcome = RevokeOutcome::failed;
    std::string text;        // the red text when the record went, or the failure's text
    bool deleted = false;    // the record is gone from the register
    FailureDetails details;  // the failure's facts (request id, AWS's message) unless deleted
    // With give_back_later, the lease, given back when this goes (after the text is shown).
    std::shared_ptr<LeaseBack> lease_back;
};

// Revoke of one row: every address the record claims and its ip off the list, except those
// another record of the server claims; then the record is deleted. record_id, server and
// shown_ip are the row's (shown_ip is used when the record is no longer in the register).
// Never throws; a failure is in the text.
RevokeOwnedOutcome revoke_owned(aws::LightsailClient& client, RecordTable& table,
                                const std::string& record_id, const std::string& server,
                                const std::string& shown_ip, const Progress& progress = {},
                                bool give_back_later = false);

// The audit's "Remove stale": the ranges off the list, except those a record claims that has
// connected within stale_days by the register read under the lease. Records stay.
RevokeResult remove_stale(aws::LightsailClient& client, RecordTable& table,
                          const std::string& server, const std::vector<std::string>& ranges,
                          int stale_days, const Progress& progress = {});

}  // namespace zolt
