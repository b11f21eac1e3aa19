#include "aws/credential_cache.h"

#include <map>
#include <mutex>
#include <optional>

#include "aws/error.h"

namespace zolt::aws {

namespace {

std::mutex kept_mutex;
std::map<std::string, ResolvedCredentials> kept;  // what resolved them -> credentials

}  // namespace

bool renewal_due(const ResolvedCredentials& r, WallTime now) {
    return r.expiration && *r.expiration - RENEW_BEFORE <= now;
}

ResolvedCredentials cached_credentials(const std::string& key,
                                       const std::function<ResolvedCredentials()>& fetch) {
    const WallTime now = wall_now();
    std::optional<ResolvedCredentials> old;
    {
        std::lock_guard<std::mutex> lock(kept_mutex);
        auto it = kept.find(key);
        if (it != kept.end()) {
            if (!renewal_due(it->second, now)) return it->second;
            old = it->second;
        }
    }
    try {
        ResolvedCredentials r = fetch();
        std::lock_guard<std::mutex> lock(kept_mutex);
        kept[key] = r;
        return r;
    } catch (const AwsError&) {
        if (old && *old->expiration > now) return *old;
        throw;
    }
}

void forget_credentials() {
    std::lock_guard<std::mutex> lock(kept_mutex);
    kept.clear();
}

}  // namespace zolt::aws
