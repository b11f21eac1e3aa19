/*
 * Builds curl handles that collect one answer into an Exchange, and lets later handles reuse the
 * connections of earlier ones. new_https_handle stores pointers to the Exchange, the Trust and the
 * error buffer in the handle; during a transfer on_send, on_header and on_body fill the Exchange,
 * while on_progress ends a cancelled one. Exchange::clear belongs between two transfers of a
 * handle, since body and counts otherwise keep growing. KeptConnections::attach comes before the
 * transfer and ties the handle to a socket counter per service and a curl share per pair of CA
 * files. After a failure, transport_error_code reduces curl's result to the program's own codes.
 */
#include "aws/https.h"

#include <openssl/ssl.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <stdexcept>

#include "aws/cancel.h"
#include "aws/retry.h"
#include "aws/text.h"
#include "aws/trust_store.h"
#include "platform/platform.h"

namespace zolt::aws {

namespace {

using Clock = std::chrono::steady_clock;

// Returning fewer bytes than were delivered makes curl end the transfer, and too_large records
// why. With limit 10 and 8 bytes held, a chunk of 3 is refused (11 > 10) and none of it is stored,
// while a chunk of 2 still fits.
size_t on_body(char* data, size_t size, size_t n, void* user) {
    auto* x = static_cast<Exchange*>(user);
    x->last_data = Clock::now();
    n *= size;
    if (x->limit && x->body.size() + n > x->limit) {
        x->too_large = true;
        return 0;
    }
    x->body.append(data, n);
    return n;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
    auto* x = static_cast<Exchange*>(user);
    x->last_data = Clock::now();
    n *= size;
    // Counts status lines and the headers of interim responses too: clearing the map below does
    // not reset it, so the limit covers the whole transfer.
    x->header_bytes += n;
    if (x->limit && x->header_bytes > x->limit) {
        x->too_large = true;
        return 0;
    }
    std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
        x->headers.clear();  // a new response (after 100 Continue, or a resend)
    } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
        // Splits at the first colon only, so a value such as "08:49:37" stays whole. A repeated
        // name keeps its last value; the blank line that ends the headers has no colon and is
        // passed over.
        x->headers[lower(std::string(trim(line.substr(0, colon))))] =
            std::string(trim(line.substr(colon + 1)));
    }
    return n;
}

// Called once the connection (TLS included) stands, just before each request goes out.
int on_send(void* user, char*, char*, int, int) {
    auto* x = static_cast<Exchange*>(user);
    x->last_data = Clock::now();
    // With max_sends 2 the first two sends pass (sends 0 and 1) and the third is refused without
    // being counted.
    if (x->max_sends && x->sends >= x->max_sends) return CURL_PREREQFUNC_ABORT;
    ++x->sends;
    return CURL_PREREQFUNC_OK;
}

// Called while a transfer runs: a cancelled action ends it.
int on_progress(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return cancel_requested() ? 1 : 0;
}

// Called for TLS connections only, so plain HTTP endpoints never read a CA file.
CURLcode use_shared_store(CURL*, void* ssl_ctx, void* user) {
    auto* trust = static_cast<Trust*>(user);
    try {
        // set1 takes a reference of its own, so freeing the SSL_CTX does not free the store that
        // other connections use.
        SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx),
                                shared_trust_store(trust->system_ca_file, trust->extra_ca_file));
    } catch (const std::runtime_error& e) {
        // An exception must not unwind through libcurl's C frames, so the text is kept in the
        // Trust and curl gets a code, which transport_error_code reports as TLS_ERROR.
        trust->error = e.what();
        return CURLE_SSL_CACERT_BADFILE;
    }
    return CURLE_OK;
}

}  // namespace

// limit and max_sends are settings, not results, and stay as they are.
void Exchange::clear() {
    body.clear();
    headers.clear();
    header_bytes = 0;
    too_large = false;
    sends = 0;
    last_data = Clock::now();
}

// Returns an empty handle when curl cannot make one; error_buffer and *shared_store are then left
// untouched.
CurlHandle new_https_handle(Exchange& exchange, Trust& trust, char* error_buffer,
                            bool* shared_store) {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    CurlHandle handle(curl_easy_init());
    if (!handle) return handle;
    CURL* h = handle.get();
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_USERAGENT, "zolt-ip-whitelist/" ZOLT_VERSION);
    // curl writes here only on a failure, so the buffer has to start as an empty string to be
    // readable at any time.
    error_buffer[0] = '\0';
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &exchange);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &exchange);
    curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, on_send);
    curl_easy_setopt(h, CURLOPT_PREREQDATA, &exchange);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    // curl's default is no progress calls; without this line on_progress would not run and a
    // cancel would not end a transfer.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    // Every connection takes the roots from the shared store instead of reading CA files.
    const bool shared = curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, use_shared_store) == CURLE_OK;
    if (shared) {
        curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &trust);
        curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
        curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    } else {
        // Without SSL_CTX access: trust the extra file instead of the system store.
        if (!trust.system_ca_file.empty())
            curl_easy_setopt(h, CURLOPT_CAINFO, trust.system_ca_file.c_str());
        // curl holds a single CAINFO path, so this call replaces the one above and their order
        // decides which file counts.
        if (!trust.extra_ca_file.empty())
            curl_easy_setopt(h, CURLOPT_CAINFO, trust.extra_ca_file.c_str());
    }
    if (shared_store) *shared_store = shared;
    return handle;
}

// curl locks each kind of shared data separately, hence one mutex per curl_lock_data value. curl
// keeps the address of this object as user data, so it must not move.
struct KeptConnections::Share {
    CURLSH* share = nullptr;
    std::mutex locks[CURL_LOCK_DATA_LAST];

    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<Share*>(user)->locks[data].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* user) {
        static_cast<Share*>(user)->locks[data].unlock();
    }
};

struct KeptConnections::Count {
    // Atomic because curl's callbacks change it during transfers, when mutex_ is not held.
    std::atomic<int> open{0};

    // Every socket the attached handles make, and its close (wherever the connection went).
    static int opened(void* user, curl_socket_t, curlsocktype purpose) {
        // Counted when the socket is made, before it connects: a failed attempt goes up by one and
        // down again on its close.
        if (purpose == CURLSOCKTYPE_IPCXN) ++static_cast<Count*>(user)->open;
        return CURL_SOCKOPT_OK;
    }
    static int closed(void* user, curl_socket_t socket) {
        --static_cast<Count*>(user)->open;
        // This callback replaces curl's own close, so without this call the socket would stay
        // open.
        return platform::close_socket(static_cast<std::uintptr_t>(socket));
    }
};

KeptConnections::KeptConnections() = default;

KeptConnections::~KeptConnections() {
    // Every attached handle is gone by now: the clients live shorter than the program's kept set.
    for (auto& [roots, s] : shares_) curl_share_cleanup(s->share);
}

// The counter is set first, so the handle's sockets are counted even when sharing fails and false
// is returned.
bool KeptConnections::attach(CURL* handle, const Trust& trust, const std::string& service) {
    Share* s = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto& count = counts_[service];
        if (!count) count = std::make_unique<Count>();
        curl_easy_setopt(handle, CURLOPT_SOCKOPTFUNCTION, &Count::opened);
        curl_easy_setopt(handle, CURLOPT_SOCKOPTDATA, count.get());
        curl_easy_setopt(handle, CURLOPT_CLOSESOCKETFUNCTION, &Count::closed);
        curl_easy_setopt(handle, CURLOPT_CLOSESOCKETDATA, count.get());
        // Both paths form the key: the same extra file with another system file gets another
        // share, and so no connection in common.
        auto& slot = shares_[{trust.system_ca_file, trust.extra_ca_file}];
        if (!slot) {
            auto made = std::make_unique<Share>();
            made->share = curl_share_init();
            if (!made->share) return false;
            curl_share_setopt(made->share, CURLSHOPT_LOCKFUNC, &Share::lock);
            curl_share_setopt(made->share, CURLSHOPT_UNLOCKFUNC, &Share::unlock);
            curl_share_setopt(made->share, CURLSHOPT_USERDATA, made.get());
            curl_share_setopt(made->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
            curl_share_setopt(made->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
            // The result rests on the connection cache alone; DNS entries and TLS sessions are
            // shared where libcurl can.
            if (curl_share_setopt(made->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) !=
                CURLSHE_OK) {
                // The share is a raw curl pointer that the destructor of made does not free.
                curl_share_cleanup(made->share);
                return false;
            }
            slot = std::move(made);
        }
        s = slot.get();
    }
    // Works outside the lock because the Share sits on the heap and its entry is not erased while
    // this object lives.
    return curl_easy_setopt(handle, CURLOPT_SHARE, s->share) == CURLE_OK;
}

int KeptConnections::open(const std::string& service) {
    std::lock_guard<std::mutex> lock(mutex_);
    // find, unlike [], adds no entry for a service that no handle was attached for; the answer is
    // then 0.
    auto it = counts_.find(service);
    return it == counts_.end() ? 0 : it->second->open.load();
}

const char* transport_error_code(CURLcode rc) {
    switch (rc) {
        case CURLE_OPERATION_TIMEDOUT:
            return TIMEOUT_ERROR;
        case CURLE_COULDNT_CONNECT:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE:
            return CONNECTION_ERROR;
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_CIPHER:
            return TLS_ERROR;
        // Also takes in the ends our own callbacks cause: an answer over the limit, a refused
        // send, a cancel. The code alone does not tell these apart; too_large marks the first.
        default:
            return NETWORK_ERROR;
    }
}

}  // namespace zolt::aws
