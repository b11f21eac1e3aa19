#include <winsock2.h>
// winsock2.h before windows.h, which would bring the old winsock.h
#include <windows.h>
// after windows.h
#include <wincrypt.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "platform/platform.h"

namespace zolt::platform {

namespace fs = std::filesystem;

namespace {

std::wstring wide(std::string_view s) {
    if (s.empty()) return {};
    int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring w(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
    return w;
}

std::string narrow(std::wstring_view w) {
    if (w.empty()) return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                                nullptr, nullptr);
    std::string s(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr,
                        nullptr);
    return s;
}

std::string message_of(DWORD code) {
    wchar_t* text = nullptr;
    DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string s = n ? narrow(std::wstring_view(text, n)) : "";
    if (text) LocalFree(text);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
    return s.empty() ? "Windows error " + std::to_string(code) : s;
}

// Win32 error codes, with the system's own texts in UTF-8.
class Win32Category : public std::error_category {
public:
    const char* name() const noexcept override { return "windows"; }
    std::string message(int code) const override { return message_of(static_cast<DWORD>(code)); }
};

std::error_code win32_error(DWORD code = GetLastError()) {
    static const Win32Category category;
    return {static_cast<int>(code), category};
}

struct Handle {
    HANDLE h = INVALID_HANDLE_VALUE;
    Handle() = default;
    explicit Handle(HANDLE v) : h(v) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { reset(); }
    void reset() {
        if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
        h = INVALID_HANDLE_VALUE;
    }
    bool ok() const { return h && h != INVALID_HANDLE_VALUE; }
};

std::optional<std::wstring> get_wide_env(const std::wstring& name) {
    SetLastError(ERROR_SUCCESS);
    DWORD n = GetEnvironmentVariableW(name.c_str(), nullptr, 0);
    if (n == 0) {
        if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
        return std::wstring();
    }
    std::wstring value(n, L'\0');
    n = GetEnvironmentVariableW(name.c_str(), value.data(), n);
    value.resize(n);
    return value;
}

}  // namespace

std::optional<std::string> get_env(const std::string& name) {
    auto w = get_wide_env(wide(name));
    if (!w) return std::nullopt;
    return narrow(*w);
}

void set_env(const std::string& name, const std::string& value, bool overwrite) {
    const std::wstring n = wide(name), v = wide(value);
    if (!overwrite && get_wide_env(n)) return;
    // The C library's copy, which getenv reads, cannot hold an empty value: "NAME=" removes it
    // there (and in the process environment), so the process environment is set after it.
    _wputenv_s(n.c_str(), v.c_str());
    SetEnvironmentVariableW(n.c_str(), v.c_str());
}

void unset_env(const std::string& name) {
    const std::wstring n = wide(name);
    _wputenv_s(n.c_str(), L"");
    SetEnvironmentVariableW(n.c_str(), nullptr);
}

int close_socket(std::uintptr_t socket) { return closesocket(static_cast<SOCKET>(socket)); }

fs::path home_folder() {
    if (auto profile = get_wide_env(L"USERPROFILE"); profile && !profile->empty()) return *profile;
    auto drive = get_wide_env(L"HOMEDRIVE");
    auto path = get_wide_env(L"HOMEPATH");
    if (drive && path && !path->empty()) return *drive + *path;
    return {};
}

fs::path data_root() {
    auto appdata = get_wide_env(L"APPDATA");
    return appdata ? fs::path(*appdata) : fs::path(L".");
}

std::string path_text(const fs::path& path) {
    std::u8string u = path.u8string();
    return std::string(u.begin(), u.end());
}

fs::path path_from_text(const std::string& text) {
    return fs::path(std::u8string(text.begin(), text.end()));
}

bool utc_calendar(std::time_t t, std::tm& out) { return gmtime_s(&out, &t) == 0; }

std::time_t utc_seconds(std::tm tm) { return _mkgmtime(&tm); }

FileRead read_file(const fs::path& file) {
    FileRead r;
    auto failed = [&](std::string why) {
        r.outcome = FileRead::Outcome::failed;
        r.error = std::move(why);
        r.bytes.clear();
        return r;
    };
    const std::wstring name = file.wstring();
    DWORD attrs = GetFileAttributesW(name.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) {
        DWORD e = GetLastError();
        if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) return r;
        return failed(message_of(e));
    }
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) return failed("it is a folder");
    Handle h(CreateFileW(name.c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h.ok()) {
        DWORD e = GetLastError();
        if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) return r;
        return failed(message_of(e));
    }
    if (GetFileType(h.h) != FILE_TYPE_DISK) return failed("it is not a regular file");
    LARGE_INTEGER size{};
    if (GetFileSizeEx(h.h, &size)) r.bytes.reserve(static_cast<size_t>(size.QuadPart));
    char buf[65536];
    for (;;) {
        DWORD n = 0;
        if (!ReadFile(h.h, buf, sizeof buf, &n, nullptr)) return failed(message_of(GetLastError()));
        if (n == 0) break;
        r.bytes.append(buf, n);
    }
    r.outcome = FileRead::Outcome::ok;
    return r;
}

FileLock::FileLock(const fs::path& file, std::chrono::milliseconds wait) {
    HANDLE h = ::CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        throw std::runtime_error(
            "cannot open the lock " + path_text(file) + ": " +
            std::system_category().message(static_cast<int>(::GetLastError())));
    const auto give_up = std::chrono::steady_clock::now() + wait;
    while (true) {
        OVERLAPPED at{};
        if (::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at))
            break;
        const DWORD error = ::GetLastError();
        if (error != ERROR_LOCK_VIOLATION || std::chrono::steady_clock::now() >= give_up) {
            ::CloseHandle(h);
            throw std::runtime_error(
                error == ERROR_LOCK_VIOLATION
                    ? path_text(file) + " stayed locked by another program"
                    : "cannot lock " + path_text(file) + ": " +
                          std::system_category().message(static_cast<int>(error)));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    handle_ = h;
}

FileLock::~FileLock() {
    // Closing the handle gives the lock back.
    ::CloseHandle(static_cast<HANDLE>(handle_));
}

void replace_file(const fs::path& target, const std::string& bytes) {
    static unsigned counter = 0;
    const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(L".");
    const std::wstring stem =
        L"." + target.filename().wstring() + L".tmp-" + std::to_wstring(GetCurrentProcessId());

    fs::path tmp;
    Handle h;
    for (int attempt = 0; attempt < 100; ++attempt) {
        tmp = dir / (stem + L"-" + std::to_wstring(++counter));
        h.h = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                          nullptr);
        if (h.ok() || GetLastError() != ERROR_FILE_EXISTS) break;
    }
    if (!h.ok())
        throw fs::filesystem_error("cannot create a temporary file for", target, win32_error());

    auto fail = [&](const char* what, DWORD code) {
        h.reset();
        DeleteFileW(tmp.c_str());
        throw fs::filesystem_error(what, target, win32_error(code));
    };

    size_t done = 0;
    while (done < bytes.size()) {
        DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1u << 20));
        DWORD n = 0;
        if (!WriteFile(h.h, bytes.data() + done, chunk, &n, nullptr))
            fail("cannot write", GetLastError());
        done += n;
    }
    if (!FlushFileBuffers(h.h)) fail("cannot flush", GetLastError());
    h.reset();

    // A read-only file is the user's word that it stays as it is.
    DWORD attrs = GetFileAttributesW(target.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_READONLY))
        fail("cannot replace", ERROR_ACCESS_DENIED);
    // A program that holds the file open without sharing delete access (an editor, a virus
    // scanner, a backup tool) blocks the replace; such holds are usually short.
    DWORD code = ERROR_SUCCESS;
    for (int attempt = 0; attempt < 20; ++attempt) {
        if (MoveFileExW(tmp.c_str(), target.c_str(),
                        MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
            return;
        code = GetLastError();
        if (code != ERROR_SHARING_VIOLATION && code != ERROR_ACCESS_DENIED &&
            code != ERROR_LOCK_VIOLATION)
            break;
        Sleep(100);
    }
    fail(code == ERROR_SHARING_VIOLATION || code == ERROR_ACCESS_DENIED
             ? "cannot replace (another program holds it open)"
             : "cannot replace",
         code);
}

ProcessResult run_process(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                          std::size_t keep) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    Handle out_r, out_w, err_r, err_w;
    // 64 KiB pipes: fewer round trips for a program that prints a lot.
    if (!CreatePipe(&out_r.h, &out_w.h, &inherit, 1 << 16) ||
        !CreatePipe(&err_r.h, &err_w.h, &inherit, 1 << 16))
        throw std::runtime_error("no pipe: " + message_of(GetLastError()));
    SetHandleInformation(out_r.h, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(err_r.h, HANDLE_FLAG_INHERIT, 0);
    Handle nul(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                           OPEN_EXISTING, 0, nullptr));

    // Only these three handles go to the child, whatever other threads have open.
    HANDLE handles[] = {nul.h, out_w.h, err_w.h};
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<char> attr_buf(size);
    auto attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
    bool have_list = InitializeProcThreadAttributeList(attrs, 1, 0, &size) &&
                     UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles,
                                               sizeof handles, nullptr, nullptr);
    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = nul.h;
    si.StartupInfo.hStdOutput = out_w.h;
    si.StartupInfo.hStdError = err_w.h;
    if (have_list) si.lpAttributeList = attrs;

    std::wstring command = wide(join_windows_command_line(argv));
    PROCESS_INFORMATION pi{};
    DWORD flags = CREATE_NO_WINDOW | CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT |
                  (have_list ? EXTENDED_STARTUPINFO_PRESENT : 0);
    BOOL started = CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, flags, nullptr,
                                  nullptr, &si.StartupInfo, &pi);
    DWORD start_error = GetLastError();
    if (have_list) DeleteProcThreadAttributeList(attrs);
    out_w.reset();
    err_w.reset();
    nul.reset();
    if (!started) throw std::runtime_error(message_of(start_error));
    Handle process(pi.hProcess), thread(pi.hThread);
    // A job ends the whole tree at a time-out (a .cmd file runs under cmd.exe, for one).
    Handle job(CreateJobObjectW(nullptr, nullptr));
    if (job.ok()) {
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        SetInformationJobObject(job.h, JobObjectExtendedLimitInformation, &limits, sizeof limits);
        if (!AssignProcessToJobObject(job.h, process.h)) job.reset();
    }
    ResumeThread(thread.h);

    ProcessResult r;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    HANDLE readers[2] = {out_r.h, err_r.h};
    bool open[2] = {true, true};
    DWORD idle_ms = 1;
    while (open[0] || open[1]) {
        if (std::chrono::steady_clock::now() >= deadline) {
            r.timed_out = true;
            break;
        }
        bool got = false;
        for (int k = 0; k < 2; ++k) {
            if (!open[k]) continue;
            DWORD available = 0;
            // Fails with a broken pipe once every writer has closed and the data is read.
            if (!PeekNamedPipe(readers[k], nullptr, 0, nullptr, &available, nullptr)) {
                open[k] = false;
                continue;
            }
            if (available == 0) continue;
            char buf[65536];
            DWORD n = 0;
            if (!ReadFile(readers[k], buf, std::min<DWORD>(available, sizeof buf), &n, nullptr)) {
                open[k] = false;
                continue;
            }
            std::string& sink = k == 0 ? r.out : r.err;
            if (sink.size() < keep) sink.append(buf, n);
            got = true;
        }
        if (got) {
            idle_ms = 1;
        } else {
            Sleep(idle_ms);
            idle_ms = std::min<DWORD>(idle_ms * 2, 20);
        }
    }
    // A program that closed its output may still be running: it gets the rest of the time.
    if (!r.timed_out) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        DWORD wait = static_cast<DWORD>(std::max<long long>(left.count(), 0));
        if (WaitForSingleObject(process.h, wait) == WAIT_TIMEOUT) r.timed_out = true;
    }
    if (r.timed_out) {
        if (!job.ok() || !TerminateJobObject(job.h, 1)) TerminateProcess(process.h, 1);
    }
    WaitForSingleObject(process.h, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process.h, &code);
    r.exited = true;
    r.exit_status = static_cast<int>(code);
    return r;
}

std::optional<std::vector<std::string>> system_root_certificates() {
    std::vector<std::string> roots;
    HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT");
    if (!store) return roots;
    for (PCCERT_CONTEXT c = nullptr; (c = CertEnumCertificatesInStore(store, c));) {
        if (c->dwCertEncodingType & X509_ASN_ENCODING)
            roots.emplace_back(reinterpret_cast<const char*>(c->pbCertEncoded), c->cbCertEncoded);
    }
    CertCloseStore(store, 0);
    return roots;
}

namespace {

std::function<void()>& stop_handler() {
    static std::function<void()> handler;
    return handler;
}

BOOL WINAPI on_console_event(DWORD event) {
    stop_handler()();
    // Ctrl+C and Ctrl+Break: the program goes on to its end. The console closing, log-off and
    // shut-down end the process once this returns: it waits until the program exits by itself
    // (or the system ends it).
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) Sleep(INFINITE);
    return TRUE;
}

}  // namespace

void on_stop_request(std::function<void()> handler) {
    stop_handler() = std::move(handler);
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

void attach_console() {
    // A GUI program has no console of its own. Started from cmd or PowerShell it takes theirs;
    // output already redirected to a file or pipe stays where it goes.
    auto unset = [](DWORD which) {
        HANDLE h = GetStdHandle(which);
        return h == nullptr || h == INVALID_HANDLE_VALUE;
    };
    const bool out_unset = unset(STD_OUTPUT_HANDLE), err_unset = unset(STD_ERROR_HANDLE);
    const bool attached = AttachConsole(ATTACH_PARENT_PROCESS);
    if (attached) {
        if (out_unset) std::freopen("CONOUT$", "w", stdout);
        if (err_unset) std::freopen("CONOUT$", "w", stderr);
    }
    // A console program (zolt-cli) has its console already: the lines are UTF-8 there too.
    if (attached || GetLastError() == ERROR_ACCESS_DENIED) {
        static UINT old_cp = GetConsoleOutputCP();
        SetConsoleOutputCP(CP_UTF8);
        std::atexit([] { SetConsoleOutputCP(old_cp); });
    }
}

}  // namespace zolt::platform
