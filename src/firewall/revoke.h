// Taking ranges off an instance's allow-list: Revoke, and the audit's removals. Each prints its
// own console lines around one update of the rule.
#pragma once

#include <string>
#include <vector>

#include "app/failure.h"
#include "firewall/allow_list.h"

namespace zolt {

// instance_gone: reading the allow-list answered NotFound.
enum class RevokeOutcome { changed, instance_gone, failed };

struct RevokeResult {
    RevokeOutcome outcome = RevokeOutcome::failed;
    std::string error;       // the failure's text unless changed; it ends with what port 443 admits
    FailureDetails details;  // the failure's facts (request id, AWS's message) unless changed
    UpdateResult update;     // when changed
};

// Takes one range (IPv4 or IPv6) off the instance's 443/tcp rule on the same terms as connect.
// Never throws, but for aws::Cancelled when its action is cancelled before it writes.
RevokeResult remove_range(aws::LightsailClient& client, const std::string& instance_name,
                          const std::string& range, const UpdateOptions& options);
RevokeResult remove_range(aws::LightsailClient& client, RecordTable* table,
                          const std::string& instance_name, const std::string& range,
                          const Progress& progress = {});

// Several ranges off in one update, on the same terms. Never throws, but for aws::Cancelled as
// remove_range.
RevokeResult remove_ranges(aws::LightsailClient& client, const std::string& instance_name,
                           const std::vector<std::string>& ranges, const UpdateOptions& options);
RevokeResult remove_ranges(aws::LightsailClient& client, RecordTable* table,
                           const std::string& instance_name, const std::vector<std::string>& ranges,
                           const Progress& progress = {});

// Takes ip + "/32" off the instance's allow-list, printing its progress. Never throws, but for
// aws::Cancelled as remove_range.
RevokeResult revoke_ip(aws::LightsailClient& client, const std::string& instance_name,
                       const std::string& ip, const UpdateOptions& options);
RevokeResult revoke_ip(aws::LightsailClient& client, RecordTable* table,
                       const std::string& instance_name, const std::string& ip,
                       const Progress& progress = {});

}  // namespace zolt
