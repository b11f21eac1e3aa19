/*
 * Builds OpenSSL certificate stores and keeps one for each pair of CA file names, so that the
 * certificates are not loaded anew for each connection. shared_trust_store looks the pair up under
 * a lock and calls build on a miss. build takes the base roots from one source, adds the extra
 * file's certificates, and throws std::runtime_error when a named source cannot be used.
 */
#include "aws/trust_store.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <map>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "platform/platform.h"

namespace zolt::aws {

namespace {

// Where libcurl would look by default (its build settings).
std::pair<std::string, std::string> curl_default_ca() {
    // Both strings stay empty if curl gives nothing. They are copied out before the cleanup, as
    // curl's pointers belong to the handle.
    std::pair<std::string, std::string> where;
    CURL* h = curl_easy_init();
    if (!h) return where;
    char* file = nullptr;
    char* path = nullptr;
    if (curl_easy_getinfo(h, CURLINFO_CAINFO, &file) == CURLE_OK && file) where.first = file;
    if (curl_easy_getinfo(h, CURLINFO_CAPATH, &path) == CURLE_OK && path) where.second = path;
    curl_easy_cleanup(h);
    return where;
}

X509_STORE* build(const std::string& system_ca_file, const std::string& extra_ca_file) {
    X509_STORE* store = X509_STORE_new();
    if (!store) throw std::runtime_error("cannot create a certificate store");
    // Frees the half-built store before throwing, since no owner exists yet.
    auto fail = [&](const std::string& why) {
        X509_STORE_free(store);
        ERR_clear_error();
        throw std::runtime_error(why);
    };
    // A given file replaces the platform's roots; it is not added to them.
    if (!system_ca_file.empty()) {
        if (X509_STORE_load_file(store, system_ca_file.c_str()) != 1)
            fail("cannot read the CA file " + system_ca_file);
    } else if (auto roots = platform::system_root_certificates()) {
        for (const std::string& der : *roots) {
            auto* p = reinterpret_cast<const unsigned char*>(der.data());
            // d2i_X509 moves the pointer it is given, hence the separate p. An entry that does not
            // decode is skipped. The store takes its own reference, so cert is freed here.
            if (X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()))) {
                X509_STORE_add_cert(store, cert);
                X509_free(cert);
            }
        }
    } else {
        auto [file, path] = curl_default_ca();
        bool loaded = !file.empty() && X509_STORE_load_file(store, file.c_str()) == 1;
        // A folder is looked up lazily, by subject hash, only when a chain needs it.
        if (!path.empty() && X509_STORE_load_path(store, path.c_str()) == 1) loaded = true;
        // One usable location is enough. When curl names neither a file nor a folder, this is no
        // failure and the store goes on without base roots.
        if (!loaded && (!file.empty() || !path.empty()))
            fail("cannot read the system CA certificates at " + (file.empty() ? path : file));
    }
    if (!extra_ca_file.empty()) {
        BIO* bio = BIO_new_file(extra_ca_file.c_str(), "r");
        if (!bio) fail("cannot read the extra CA file " + extra_ca_file);
        int added = 0;
        while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
            if (X509_STORE_add_cert(store, cert) == 1) ++added;  // a duplicate is no error
            X509_free(cert);
        }
        BIO_free(bio);
        // Checked after the BIO is freed, because fail throws and would leak it.
        if (added == 0) fail("no certificate could be taken from " + extra_ca_file);
    }
    ERR_clear_error();  // reading to the end of a PEM file always leaves an error behind
    return store;
}

}  // namespace

// The store remains owned by the map, so callers must not free it or drop a reference they did not
// take.
X509_STORE* shared_trust_store(const std::string& system_ca_file,
                               const std::string& extra_ca_file) {
    static std::mutex mutex;
    // Never freed: the stores live for the run, and connections may still hold them at exit.
    static auto* stores = new std::map<std::pair<std::string, std::string>, X509_STORE*>;
    // Held while building too, so two threads asking for the same pair cannot both build it.
    std::lock_guard<std::mutex> lock(mutex);
    auto key = std::make_pair(system_ca_file, extra_ca_file);
    auto it = stores->find(key);
    if (it != stores->end()) return it->second;
    // If build throws, nothing is entered in the map and the next call with this pair tries again.
    X509_STORE* store = build(system_ca_file, extra_ca_file);
    stores->emplace(key, store);
    return store;
}

}  // namespace zolt::aws
