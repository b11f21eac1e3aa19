// Starts one of the local peers in tests/peers on 127.0.0.1 and stops it again.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace zolt::test {

// The variable that names the user's home folder, as the credential files are looked up.
inline constexpr const char* HOME_VARIABLE = platform::WINDOWS ? "USERPROFILE" : "HOME";

// The key pair that the AWS stand-ins accept unless they are told another.
inline constexpr const char* PEER_KEY_ID = "AKIDEXAMPLE";
inline constexpr const char* PEER_SECRET = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";

// A port on 127.0.0.1 that nothing listens on (just now).
int free_port();

// The stand-in credential_process (tests/support/fake_process.cpp).
std::string fake_process();

class Peer {
public:
    // Runs `/usr/bin/python3 tests/peers/<script> args...` (ZOLT_PYTHON overrides the interpreter)
    // and waits until it prints "PORT <n>". On Windows the broker at ZOLT_PEER_BROKER
    // (tests/peers/broker.py, on the Linux side of Wine) starts it instead. With tls set, the peer
    // serves HTTPS with a throw-away CA whose certificate is ca_file(). Peers given the same
    // shared_tls_dir share one CA (the folder is then left in place).
    Peer(const std::string& script, std::vector<std::string> args = {}, bool tls = false,
         const std::string& shared_tls_dir = "");
    ~Peer();
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    int port() const { return port_; }
    std::string url() const;      // scheme://127.0.0.1:port
    std::string ca_file() const;  // PEM of the CA that signed the peer's certificate
    const std::string& tls_dir() const { return tls_dir_; }

    // A call on the peer's control interface (paths under /_control/, no signature).
    nlohmann::json control(const std::string& method, const std::string& path,
                           const nlohmann::json& body = nullptr) const;
    // How many requests the peer received since its last reset.
    int requests() const { return control("GET", "/_control/stats")["requests"]; }

private:
    int pid_ = -1;  // the process; on Windows the broker's number for it
    int port_ = 0;
    bool tls_ = false;
    std::string tls_dir_;
    bool own_tls_dir_ = false;
};

// Sets an environment variable for the lifetime of the object, restoring the old state after.
class ScopedEnv {
public:
    ScopedEnv(std::string name, const char* value);  // nullptr unsets
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    bool had_ = false;
    std::string old_;
};

// A fresh temporary folder, removed with its content at the end. On Windows it is made under
// ZOLT_TEST_TMP when set (a folder that the peers on the Linux side see too).
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// For the lifetime of the object: a temporary HOME, and none of the AWS settings of the user who
// runs the tests (the files' names, profile, keys, session token, region, endpoint). A test then
// sets what it needs.
class AwsHome {
public:
    AwsHome();
    const std::string& path() const { return home_.path(); }

private:
    TempDir home_;
    std::vector<std::unique_ptr<ScopedEnv>> env_;
};

}  // namespace zolt::test
