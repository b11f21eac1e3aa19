#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "platform/platform.h"
#include "platform/posix_spawn.h"

extern char** environ;

namespace zolt::platform {

namespace fs = std::filesystem;

namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

}  // namespace

std::optional<std::string> get_env(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
}

void set_env(const std::string& name, const std::string& value, bool overwrite) {
    ::setenv(name.c_str(), value.c_str(), overwrite ? 1 : 0);
}

void unset_env(const std::string& name) { ::unsetenv(name.c_str()); }

int close_socket(std::uintptr_t socket) { return ::close(static_cast<int>(socket)); }

fs::path home_folder() {
    const char* home = std::getenv("HOME");
    if (home && *home) return home;
    struct passwd pw {};
    struct passwd* result = nullptr;
    char buf[4096];
    if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &result) == 0 && result && pw.pw_dir)
        return pw.pw_dir;
    return {};
}

fs::path data_root() {
    const char* appdata = std::getenv("APPDATA");
    return appdata ? fs::path(appdata) : fs::path(".");
}

std::string path_text(const fs::path& path) { return path.string(); }

fs::path path_from_text(const std::string& text) { return fs::path(text); }

bool utc_calendar(std::time_t t, std::tm& out) { return gmtime_r(&t, &out) != nullptr; }

std::time_t utc_seconds(std::tm tm) { return timegm(&tm); }

FileRead read_file(const fs::path& file) {
    FileRead r;
    // O_NONBLOCK: a FIFO in the file's place must not hang the program.
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR) return r;
        r.outcome = FileRead::Outcome::failed;
        r.error = last_error().message();
        return r;
    }
    auto failed = [&](std::string why) {
        r.outcome = FileRead::Outcome::failed;
        r.error = std::move(why);
        r.bytes.clear();
        ::close(fd);
        return r;
    };
    struct stat info {};
    if (::fstat(fd, &info) != 0) return failed(last_error().message());
    if (!S_ISREG(info.st_mode))
        return failed(S_ISDIR(info.st_mode) ? "it is a folder" : "it is not a regular file");
    r.bytes.reserve(static_cast<std::size_t>(info.st_size));
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            r.bytes.append(buf, static_cast<std::size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            return failed(last_error().message());
        }
    }
    ::close(fd);
    r.outcome = FileRead::Outcome::ok;
    return r;
}

FileLock::FileLock(const fs::path& file, std::chrono::milliseconds wait) {
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        throw std::runtime_error("cannot open the lock " + path_text(file) + ": " +
                                 last_error().message());
    // flock, not fcntl: its locks belong to the open file, so two opens in one process exclude
    // each other too.
    const auto give_up = std::chrono::steady_clock::now() + wait;
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const std::error_code ec = last_error();
        if (ec.value() != EWOULDBLOCK || std::chrono::steady_clock::now() >= give_up) {
            ::close(fd);
            throw std::runtime_error(ec.value() == EWOULDBLOCK
                                         ? path_text(file) + " stayed locked by another program"
                                         : "cannot lock " + path_text(file) + ": " + ec.message());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    handle_ = reinterpret_cast<void*>(static_cast<std::intptr_t>(fd));
}

FileLock::~FileLock() {
    // Closing the file gives the lock back.
    ::close(static_cast<int>(reinterpret_cast<std::intptr_t>(handle_)));
}

void replace_file(const fs::path& target, const std::string& bytes) {
    static unsigned counter = 0;
    const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
    // Appended piece by piece: GCC 12 warns (-Wrestrict, wrongly) on "literal" + string here.
    std::string stem = ".";
    stem += target.filename().string();
    stem += ".tmp-";
    stem += std::to_string(::getpid());

    fs::path tmp;
    int fd = -1;
    for (int attempt = 0; attempt < 100; ++attempt) {
        tmp = dir / (stem + "-" + std::to_string(++counter));
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) break;
    }
    if (fd < 0) {
        throw fs::filesystem_error("cannot create a temporary file for", target, last_error());
    }

    auto fail = [&](const char* what) {
        std::error_code ec = last_error();
        if (fd >= 0) ::close(fd);
        ::unlink(tmp.c_str());
        throw fs::filesystem_error(what, target, ec);
    };

    struct stat old {};
    if (::stat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
        if (::fchmod(fd, old.st_mode & 07777) != 0) fail("cannot set the permissions of");
    }

    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("cannot write");
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) fail("cannot flush");
    int closed = ::close(fd);
    fd = -1;
    if (closed != 0) fail("cannot write");
    if (::rename(tmp.c_str(), target.c_str()) != 0) fail("cannot replace");

    // Makes the rename itself durable. The new content is already in place, so a file system
    // that cannot sync folders is not a reason to report the save as failed.
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
}

int spawn_process(const std::vector<std::string>& argv, int out_fd, int err_fd, bool empty_stdin,
                  pid_t& pid) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (empty_stdin) posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
    if (err_fd >= 0) posix_spawn_file_actions_adddup2(&fa, err_fd, 2);
    std::vector<std::string> words = argv;
    std::vector<char*> cargv;
    for (auto& a : words) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    int rc = posix_spawnp(&pid, cargv[0], &fa, nullptr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    return rc;
}

ProcessResult run_process(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                          std::size_t keep) {
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("no pipe");
    if (pipe2(err, O_CLOEXEC) != 0) {
        close(out[0]);
        close(out[1]);
        throw std::runtime_error("no pipe");
    }
    pid_t pid = -1;
    int rc = spawn_process(argv, out[1], err[1], true, pid);
    close(out[1]);
    close(err[1]);
    if (rc != 0) {
        close(out[0]);
        close(err[0]);
        throw std::runtime_error(std::strerror(rc));
    }

    ProcessResult r;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open_fds = 2;
    while (open_fds > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            r.timed_out = true;
            break;
        }
        int pr = poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 1000)));
        if (pr < 0 && errno != EINTR) break;
        for (int k = 0; k < 2; ++k) {
            if (fds[k].fd < 0 || !(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[4096];
            ssize_t got = read(fds[k].fd, buf, sizeof buf);
            if (got > 0) {
                std::string& sink = k == 0 ? r.out : r.err;
                if (sink.size() < keep) sink.append(buf, static_cast<size_t>(got));
            } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                close(fds[k].fd);
                fds[k].fd = -1;
                --open_fds;
            }
        }
    }
    for (auto& f : fds)
        if (f.fd >= 0) close(f.fd);
    if (r.timed_out) kill(pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) {
        r.exited = true;
        r.exit_status = WEXITSTATUS(status);
    } else {
        r.ending = "was killed by signal " + std::to_string(WTERMSIG(status));
    }
    return r;
}

std::optional<std::vector<std::string>> system_root_certificates() { return std::nullopt; }

void on_stop_request(std::function<void()> handler) {
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    // Received here only, so no transfer or wait of the program's threads is interrupted.
    std::thread([stops, handler = std::move(handler)] {
        for (;;) {
            int received = 0;
            if (sigwait(&stops, &received) == 0) handler();
        }
    }).detach();
}

void attach_console() {}

}  // namespace zolt::platform
