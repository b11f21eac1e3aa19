#include "peer.h"

#include <curl/curl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace zolt::test {

namespace {

std::string python() {
    const char* p = std::getenv("ZOLT_PYTHON");
    return p && *p ? p : "/usr/bin/python3";
}

size_t append(char* data, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
}

}  // namespace

Peer::Peer(const std::string& script, std::vector<std::string> args, bool tls,
           const std::string& shared_tls_dir)
    : tls_(tls) {
    std::vector<std::string> argv = {python(), "-u", std::string(ZOLT_PEERS_DIR) + "/" + script};
    if (tls) {
        if (shared_tls_dir.empty()) {
            char tmpl[] = "/tmp/zolt-tls-XXXXXX";
            if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
            tls_dir_ = tmpl;
            own_tls_dir_ = true;
        } else {
            tls_dir_ = shared_tls_dir;
        }
        argv.push_back("--tls-dir");
        argv.push_back(tls_dir_);
    }
    argv.insert(argv.end(), args.begin(), args.end());

    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    int rc = posix_spawn(&pid_, cargv[0], &fa, nullptr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    if (rc != 0) {
        close(out[0]);
        throw std::runtime_error("cannot start peer " + script);
    }
    FILE* f = fdopen(out[0], "r");
    char line[256];
    while (fgets(line, sizeof line, f)) {
        if (std::sscanf(line, "PORT %d", &port_) == 1) break;
    }
    // Keep reading the peer's stdout in the background so that it never blocks on a full pipe.
    std::thread([f] {
        char buf[4096];
        while (fgets(buf, sizeof buf, f)) {
        }
        fclose(f);
    }).detach();
    if (port_ == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        throw std::runtime_error("peer " + script + " did not report its port");
    }
}

Peer::~Peer() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        for (int i = 0; i < 50; ++i) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    if (own_tls_dir_) {
        std::error_code ec;
        std::filesystem::remove_all(tls_dir_, ec);
    }
}

std::string Peer::url() const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

std::string Peer::ca_file() const { return tls_dir_ + "/ca.pem"; }

nlohmann::json Peer::control(const std::string& method, const std::string& path,
                             const nlohmann::json& body) const {
    CURL* c = curl_easy_init();
    std::string u = url() + path;
    std::string out;
    std::string payload = body.is_null() ? "" : body.dump();
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(c, CURLOPT_URL, u.c_str());
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    if (method != "GET") {
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, payload.c_str());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(payload.size()));
    }
    if (tls_) curl_easy_setopt(c, CURLOPT_CAINFO, ca_file().c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, append);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &out);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 30L);
    CURLcode rc = curl_easy_perform(c);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(c);
    if (rc != CURLE_OK) throw std::runtime_error("control call failed: " + u);
    if (status >= 400) throw std::runtime_error("control call " + u + " answered " + out);
    return out.empty() ? nlohmann::json() : nlohmann::json::parse(out);
}

ScopedEnv::ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) {
        had_ = true;
        old_ = old;
    }
    if (value)
        setenv(name_.c_str(), value, 1);
    else
        unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
    if (had_)
        setenv(name_.c_str(), old_.c_str(), 1);
    else
        unsetenv(name_.c_str());
}

TempDir::TempDir() {
    char tmpl[] = "/tmp/zolt-test-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

}  // namespace zolt::test
