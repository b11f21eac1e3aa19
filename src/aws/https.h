// What the program's two HTTPS clients (the AWS transport and the address lookup) share: a curl
// handle with the common options, the capture of the answer, the count of requests sent, and the
// run-long trust store.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace zolt::aws {

// The roots a handle trusts: the system's (system_ca_file, or libcurl's default when empty)
// plus the certificates of extra_ca_file (none when empty).
struct Trust {
    std::string system_ca_file;
    std::string extra_ca_file;
    std::string error;  // why the store could not be made, after a failed transfer
};

// The answer as the handle's callbacks collect it, and what they count on the way.
struct Exchange {
    std::string body;
    std::map<std::string, std::string> headers;  // lower-case names, of the last response only
    size_t header_bytes = 0;
    size_t limit = 0;  // body or headers larger than this stop the transfer (0: no limit)
    bool too_large = false;
    // Requests put on the wire. libcurl sends a request again by itself when a kept-alive
    // connection dies before any answer; past max_sends (0: no limit) the send is refused.
    int sends = 0;
    int max_sends = 0;
    std::chrono::steady_clock::time_point last_data;  // connected, or the latest bytes

    // Before the next transfer on the same handle.
    void clear();
};

struct CurlDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;

// A handle that verifies peer and host, uses no signals, names the program as its user agent,
// writes curl's wording of a failure to error_buffer (CURL_ERROR_SIZE bytes) and feeds exchange.
// Every TLS connection takes its roots from the shared store of trust (trust_store.h). Where the
// TLS backend gives no access to its context, the CA files are handed to curl instead and
// *shared_store is set to false. The three objects must outlive the handle.
CurlHandle new_https_handle(Exchange& exchange, Trust& trust, char* error_buffer,
                            bool* shared_store = nullptr);

// Connections kept open from one client to the next: a handle attached here leaves its connection,
// and the TLS session, to the next handle of the same trust roots (libcurl's share of the
// connection cache and of the sessions), so that each action's new client finds the connection
// of the action before; libcurl opens a new one at once when the server has closed it. Handles of
// other roots get a cache of their own, so every connection was verified against the roots of the
// handle that uses it. Safe to use from several threads.
class KeptConnections {
public:
    KeptConnections();
    ~KeptConnections();
    KeptConnections(const KeptConnections&) = delete;
    KeptConnections& operator=(const KeptConnections&) = delete;

    // The handle uses the connections kept for these roots from now on, and counts those it
    // opens to `service` (the signing name; "lookup" for the address lookup). False when this
    // libcurl cannot share them (the handle then keeps its own, as without this).
    bool attach(CURL* handle, const Trust& trust, const std::string& service);

    // Connections to `service` open now, idle or in use, whatever their roots. One the server has
    // closed counts until libcurl finds it closed, at the next request that looks for one.
    int open(const std::string& service);

private:
    struct Share;
    struct Count;
    std::mutex mutex_;
    // Before the shares: closing the connections they keep still counts.
    std::map<std::string, std::unique_ptr<Count>> counts_;
    std::map<std::pair<std::string, std::string>, std::unique_ptr<Share>> shares_;
};

// The code of our own (aws/retry.h) for a transfer that failed: a time-out, a connection that could
// not be made or broke, a TLS peer that is not trusted, or anything else.
const char* transport_error_code(CURLcode rc);

}  // namespace zolt::aws
