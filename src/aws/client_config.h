// What every AWS client of the program is created with: the keys, the region, the waits and the
// trust roots. Filled in one place (Settings::client_config); docs/architecture.md says why the
// waits are what they are.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "aws/retry.h"

namespace zolt::aws {

class KeptConnections;

struct ClientConfig {
    // Used only when both are present; otherwise the standard credential chain applies.
    std::optional<std::string> access_key_id;
    std::optional<std::string> secret_access_key;
    std::string region;

    // Setting up a connection, TLS included (the SDKs' "standard" defaults mode: 3.1 s).
    std::chrono::milliseconds connect_timeout{3100};
    // One attempt, from the start of the connection to the last byte of the answer.
    std::chrono::milliseconds attempt_timeout{5000};
    // One whole call: every attempt and every backoff sleep between them.
    std::chrono::milliseconds call_timeout{10000};
    // Requests sent for one call, first one included (curl's own resends count).
    int max_attempts = MAX_ATTEMPTS;
    // The longest backoff sleep between two attempts.
    std::chrono::milliseconds max_backoff = MAX_BACKOFF;

    // The system roots' file; empty: libcurl's default (tests put a stand-in here).
    // AWS_CA_BUNDLE, when set, adds to these.
    std::string system_ca_file;

    // Where a client leaves its connection for the next client of the service (aws/https.h);
    // none: the client's connection ends with it.
    std::shared_ptr<KeptConnections> kept_connections;
    // The client's first request opens a connection of its own instead of taking a kept one; the
    // connection is kept after it. For a request beside another to the same service, when a
    // later step needs two connections at once.
    bool own_connection = false;
};

}  // namespace zolt::aws
