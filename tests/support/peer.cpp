#include "peer.h"

#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <thread>

#include "platform/platform.h"

#ifdef _WIN32
#include <winsock2.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/posix_spawn.h"
#endif

namespace zolt::test {

namespace {

size_t append(char* data, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
}

// A JSON call without signature to a local server (a peer's control interface, the broker).
nlohmann::json post_json(const std::string& url, const std::string& method,
                         const nlohmann::json& body, const std::string& ca_file,
                         long timeout_s = 30) {
    CURL* c = curl_easy_init();
    std::string out;
    std::string payload = body.is_null() ? "" : body.dump();
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    if (method != "GET") {
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, payload.c_str());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(payload.size()));
    }
    if (!ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, ca_file.c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, append);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &out);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, timeout_s);
    CURLcode rc = curl_easy_perform(c);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(c);
    if (rc != CURLE_OK) throw std::runtime_error("control call failed: " + url);
    if (status >= 400) throw std::runtime_error("control call " + url + " answered " + out);
    return out.empty() ? nlohmann::json() : nlohmann::json::parse(out);
}

#ifdef _WIN32

std::string broker() {
    auto url = platform::get_env("ZOLT_PEER_BROKER");
    if (!url || url->empty())
        throw std::runtime_error(
            "ZOLT_PEER_BROKER is not set: on Windows the peers are started by the broker that "
            "scripts/windows runs on the Linux side");
    return *url;
}

int start_peer(const std::string& script, const std::vector<std::string>& args, int& port) {
    nlohmann::json answer =
        // As on Linux, a peer may take its time (seeding a table) before it reports its port.
        post_json(broker() + "/start", "POST", {{"script", script}, {"args", args}}, "", 900);
    port = answer.at("port").get<int>();
    return answer.at("id").get<int>();
}

void stop_peer(int id) {
    try {
        post_json(broker() + "/stop", "POST", {{"id", id}}, "");
    } catch (const std::exception&) {
        // The broker ends every peer it still has when the tests are over.
    }
}

std::string make_temp_dir(const char* prefix) {
    namespace fs = std::filesystem;
    auto base_text = platform::get_env("ZOLT_TEST_TMP");
    fs::path base = base_text && !base_text->empty() ? platform::path_from_text(*base_text)
                                                     : fs::temp_directory_path();
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        fs::path dir = base / (std::string(prefix) + std::to_string(random()));
        if (fs::create_directories(dir)) return platform::path_text(dir);
    }
    throw std::runtime_error("cannot make a temporary folder in " + platform::path_text(base));
}

#else

std::string python() {
    const char* p = std::getenv("ZOLT_PYTHON");
    return p && *p ? p : "/usr/bin/python3";
}

int start_peer(const std::string& script, const std::vector<std::string>& args, int& port) {
    std::vector<std::string> argv = {python(), "-u", std::string(ZOLT_PEERS_DIR) + "/" + script};
    argv.insert(argv.end(), args.begin(), args.end());
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    // Its standard input stays ours: a peer also ends when that closes.
    pid_t pid = -1;
    int rc = platform::spawn_process(argv, out[1], -1, false, pid);
    close(out[1]);
    if (rc != 0) {
        close(out[0]);
        throw std::runtime_error("cannot start peer " + script);
    }
    FILE* f = fdopen(out[0], "r");
    char line[256];
    while (fgets(line, sizeof line, f)) {
        if (std::sscanf(line, "PORT %d", &port) == 1) break;
    }
    // Keep reading the peer's stdout in the background so that it never blocks on a full pipe.
    std::thread([f] {
        char buf[4096];
        while (fgets(buf, sizeof buf, f)) {
        }
        fclose(f);
    }).detach();
    if (port == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        throw std::runtime_error("peer " + script + " did not report its port");
    }
    return pid;
}

void stop_peer(int pid) {
    kill(pid, SIGTERM);
    for (int i = 0; i < 50; ++i) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

std::string make_temp_dir(const char* prefix) {
    std::string tmpl = std::string("/tmp/") + prefix + "XXXXXX";
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    return tmpl;
}

#endif

}  // namespace

int free_port() {
#ifdef _WIN32
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);
    SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
    int len = sizeof(sockaddr_in);
#else
    int s = socket(AF_INET, SOCK_STREAM, 0);
    socklen_t len = sizeof(sockaddr_in);
#endif
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
#ifdef _WIN32
    closesocket(s);
#else
    close(s);
#endif
    return ntohs(a.sin_port);
}

std::string fake_process() {
    auto path = platform::get_env("ZOLT_FAKE_PROCESS");
    return path && !path->empty() ? *path : ZOLT_FAKE_PROCESS;
}

Peer::Peer(const std::string& script, std::vector<std::string> args, bool tls,
           const std::string& shared_tls_dir)
    : tls_(tls) {
    std::vector<std::string> argv;
    if (tls) {
        if (shared_tls_dir.empty()) {
            tls_dir_ = make_temp_dir("zolt-tls-");
            own_tls_dir_ = true;
        } else {
            tls_dir_ = shared_tls_dir;
        }
        argv.push_back("--tls-dir");
        argv.push_back(tls_dir_);
    }
    argv.insert(argv.end(), args.begin(), args.end());
    pid_ = start_peer(script, argv, port_);
}

Peer::~Peer() {
    if (pid_ > 0) stop_peer(pid_);
    if (own_tls_dir_) {
        std::error_code ec;
        std::filesystem::remove_all(tls_dir_, ec);
    }
}

std::string Peer::url() const {
    // The benchmark over a delayed link has the peers listen in a network namespace of their own.
    const auto host = platform::get_env("ZOLT_PEER_HOST");
    return std::string(tls_ ? "https" : "http") + "://" +
           (host && !host->empty() ? *host : "127.0.0.1") + ":" + std::to_string(port_);
}

std::string Peer::ca_file() const { return tls_dir_ + "/ca.pem"; }

nlohmann::json Peer::control(const std::string& method, const std::string& path,
                             const nlohmann::json& body) const {
    return post_json(url() + path, method, body, tls_ ? ca_file() : "");
}

ScopedEnv::ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
    if (auto old = platform::get_env(name_)) {
        had_ = true;
        old_ = *old;
    }
    if (value)
        platform::set_env(name_, value);
    else
        platform::unset_env(name_);
}

ScopedEnv::~ScopedEnv() {
    if (had_)
        platform::set_env(name_, old_);
    else
        platform::unset_env(name_);
}

TempDir::TempDir() : path_(make_temp_dir("zolt-test-")) {}

AwsHome::AwsHome() {
    env_.push_back(std::make_unique<ScopedEnv>(HOME_VARIABLE, home_.path().c_str()));
    for (const char* name :
         {"AWS_SHARED_CREDENTIALS_FILE", "AWS_CONFIG_FILE", "AWS_PROFILE", "AWS_ACCESS_KEY_ID",
          "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN", "AWS_REGION", "AWS_ENDPOINT_URL"})
        env_.push_back(std::make_unique<ScopedEnv>(name, nullptr));
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(platform::path_from_text(path_), ec);
}

}  // namespace zolt::test
