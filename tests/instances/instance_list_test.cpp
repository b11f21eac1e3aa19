/*
 * Runs the loading, opening, saving and splitting of instance keys against real files in a
 * temporary folder. The usual path is to put chosen bytes on disk, call one of these functions,
 * then compare the list file, its .bad neighbour, the folder's entries and the captured console
 * with what is expected. Loading leaves the file alone, opening moves content that is no list to
 * .bad and reports it, and saving either replaces the whole file or throws with the old bytes
 * still there. Expected bytes come from Python's json module on POSIX systems and from literals
 * elsewhere. Tests that lower the file size limit or take permissions away must undo that before
 * they go on using the file.
 */
#include "instances/instance_list.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "support/console.h"
#include "support/peer.h"

// What only a POSIX system can show: the Python reference (Windows under Wine cannot start the
// Linux interpreter), a file size limit, permissions that keep the owner from reading.
#ifdef _WIN32
#define POSIX_ONLY() GTEST_SKIP() << "POSIX only"
#else
// GTEST_SKIP returns from the function it stands in, so this macro belongs directly in a test
// body, ahead of any work. The form here just has to be a valid statement.
#define POSIX_ONLY() (void)0
#endif

namespace fs = std::filesystem;
using zolt::load_instances;
using zolt::save_instances;
using zolt::split_instance_key;
using Keys = std::vector<std::string>;

namespace {

// Binary mode keeps Windows from turning CR LF into LF, so comparisons are byte for byte. A file
// that cannot be opened throws, which keeps a missing file from passing as an empty one.
std::string read_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + p.string());
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_bytes(const fs::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
    // The bytes may still sit in the stream's buffer, so the flush has to come before the check. A
    // failure left to the destructor would go unnoticed and the test would run on half a file.
    if (!out.flush()) throw std::runtime_error("cannot write " + p.string());
}

// Sorted because the order of a directory iteration is unspecified. Comparing the whole folder
// also reveals temporary files that a save left behind.
std::vector<std::string> folder_entries(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Counts newlines, not lines of text: a message without a final newline adds nothing.
int line_count(const std::string& s) {
    return static_cast<int>(std::count(s.begin(), s.end(), '\n'));
}

// The Windows build has no caller for it, hence the attribute. The loop variable must be unsigned,
// since a byte such as 0xc3 in a signed char would give a negative index; here it gives digits[12]
// and digits[3], "c3".
[[maybe_unused]] std::string hex(const std::string& s) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

#ifdef _WIN32
// POSIX_ONLY skips at run time, so the test bodies after it still have to compile on Windows. This
// type and the two functions after it do nothing more than make that possible.
struct FileSizeLimit {
    explicit FileSizeLimit(long) {}
};
bool is_root() { return false; }
std::string python_dump(const Keys&) { return {}; }
#else
// The effective user id is the one that file permission checks go by.
bool is_root() { return ::geteuid() == 0; }

// The reference bytes: Python's json.dumps(indent=4) of the keys with duplicates dropped.
std::string python_dump(const Keys& keys) {
    const char* py = std::getenv("ZOLT_PYTHON");
    // Keys travel as hex, so quotes, backslashes and line breaks in them never reach the shell.
    // The key "srv" becomes the argument x737276, and h[1:] drops the x before decoding.
    // dict.fromkeys keeps the first of equal keys in its place.
    std::string cmd =
        std::string(py ? py : "/usr/bin/python3") +
        " -c 'import json,sys; ks=[bytes.fromhex(h[1:]).decode() for h in sys.argv[1:]];"
        " sys.stdout.write(json.dumps(list(dict.fromkeys(ks)), indent=4))'";
    // The "x" keeps an empty key from vanishing as an argument.
    for (const auto& k : keys) cmd += " x" + hex(k);
    // The pipe carries standard output alone; what Python writes to standard error is not part of
    // the result.
    FILE* pipe = ::popen(cmd.c_str(), "r");
    if (!pipe) throw std::runtime_error("cannot run python");
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    // The exit status is known only after closing. Checking it keeps partial output of a failed
    // interpreter from being used as the reference.
    if (::pclose(pipe) != 0) throw std::runtime_error("python failed: " + cmd);
    return out;
}

// Makes every write past `bytes` in a regular file fail with EFBIG, the way a full disk does.
class FileSizeLimit {
public:
    // The signal is ignored before the limit drops, because the default action of SIGXFSZ ends the
    // process instead of letting the write return an error. The limit holds for the whole process,
    // so an object of this class should live just around the call under test.
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &old_);
        old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit lim = old_;
        // Only the soft limit changes. An ordinary process cannot raise a lowered hard limit
        // again, and the destructor has to get back to the old value.
        lim.rlim_cur = bytes;
        if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) throw std::runtime_error("setrlimit failed");
    }
    // Undone in reverse: with the limit back first, no write can meet the low limit while the old
    // signal handler is in force.
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &old_);
        std::signal(SIGXFSZ, old_handler_);
    }

private:
    rlimit old_{};
    void (*old_handler_)(int) = nullptr;
};
#endif

// Google Test builds a new fixture object for each test, so no test sees another's files. The
// members are initialised in the order they are declared, and each path is derived from one above
// it, so they must not be reordered.
class InstanceListTest : public ::testing::Test {
protected:
    zolt::test::TempDir tmp;
    fs::path dir{tmp.path()};
    fs::path file{dir / "instances.json"};
    fs::path bad{dir / "instances.json.bad"};
};

}  // namespace

// In "srv||co||x" the first separator is at index 3, so the company is all from index 5 on,
// "co||x". In "srv|||co" the cut is also at 3 and the third bar stays with the company. Without a
// separator the whole key is the server, so "srv" and "srv||" split alike. Spaces are kept.
TEST(SplitInstanceKey, CutsAtFirstSeparator) {
    struct Case {
        std::string key, server, company;
    } cases[] = {
        {"srv||co", "srv", "co"},   {"srv||co||x", "srv", "co||x"},
        {"srv", "srv", ""},         {"srv||", "srv", ""},
        {"||co", "", "co"},         {"", "", ""},
        {"a|b||c", "a|b", "c"},     {"srv|||co", "srv", "|co"},
        {" s || c ", " s ", " c "},
    };
    for (const auto& c : cases) {
        auto [server, company] = split_instance_key(c.key);
        EXPECT_EQ(server, c.server) << "key '" << c.key << "'";
        EXPECT_EQ(company, c.company) << "key '" << c.key << "'";
    }
}

TEST_F(InstanceListTest, WritesPythonJsonBytesAndReadsBack) {
    POSIX_ONLY();
    // The cases cover an empty list, repeated keys, characters of two, three and four bytes in
    // UTF-8, characters that JSON must escape, and empty parts.
    const Keys cases[] = {
        {},
        {"srv||co"},
        {"a||x", "b||y", "c||z"},
        {"a||x", "b||y", "a||x"},
        {"srv||M\xc3\xbcller & S\xc3\xb6hne \xe2\x82\xac"},              // Müller & Söhne €
        {"srv||\xf0\x9f\x94\xb9 blue", "\xe6\x9d\xb1\xe4\xba\xac||co"},  // U+1F539, 東京
        {"q\"b\\s/l||\n\r\t\b\f\x01\x1f\x7f end"},
        {"", "||", "srv||co"},
    };
    for (const auto& keys : cases) {
        SCOPED_TRACE(::testing::PrintToString(keys));
        save_instances(file, keys);
        const std::string bytes = read_bytes(file);
        EXPECT_EQ(bytes, python_dump(keys));
        for (unsigned char c : bytes) ASSERT_LT(c, 0x80) << "file must be pure ASCII";

        // Keeps the first of equal keys in its place, as the Python reference does: a, b, a
        // becomes a, b. The duplicates are dropped by the save, since a load returns those it
        // finds in a file.
        Keys unique;
        for (const auto& k : keys) {
            if (std::find(unique.begin(), unique.end(), k) == unique.end()) unique.push_back(k);
        }
        EXPECT_EQ(load_instances(file), unique);
    }
}

TEST_F(InstanceListTest, FormatWithoutReference) {
    // Pinned independently of Python, so a broken interpreter cannot hide a format change.
    save_instances(file, {});
    EXPECT_EQ(read_bytes(file), "[]");
    save_instances(file, {"a||x", "b||y", "a||x"});
    EXPECT_EQ(read_bytes(file), "[\n    \"a||x\",\n    \"b||y\"\n]");
    // U+1F539 lies above U+FFFF, so JSON escapes it as two units. Less 0x10000 it is 0xF539; the
    // upper bits 0x3D give d83d and the lower ten bits 0x139 give dd39. The e with an accent fits
    // in one unit, 00e9.
    save_instances(file, {"srv||caf\xc3\xa9 \xf0\x9f\x94\xb9"});
    EXPECT_EQ(read_bytes(file), "[\n    \"srv||caf\\u00e9 \\ud83d\\udd39\"\n]");
}

TEST_F(InstanceListTest, LoadCases) {
    // What a window or a command makes of content that is no list: set aside as .bad and said
    // once, or (a folder) said once and left.
    enum class Start { read, kept, left };
    // Each case states the result of two calls on the same content: the load, which must be silent
    // except for skipped entries, and the open that follows it. Both return the same keys.
    struct Case {
        const char* name;
        const char* content;  // nullptr: no file; "<dir>": a folder
        Keys keys;
        bool skipped;  // the load says it skipped entries
        Start start;
    } cases[] = {
        {"missing", nullptr, {}, false, Start::read},
        {"folder", "<dir>", {}, false, Start::left},
        {"empty file", "", {}, false, Start::kept},
        {"object", "{}", {}, false, Start::kept},
        {"string", "\"srv||co\"", {}, false, Start::kept},
        {"non-strings skipped", "[1, \"a||b\", null]", {"a||b"}, true, Start::read},
        {"nested values skipped",
         "[[\"x\"], {\"k\": \"v\"}, \"a\", true]",
         {"a"},
         true,
         Start::read},
        {"invalid json", "[\"a||b\",", {}, false, Start::kept},
        {"invalid utf-8", "[\"srv||caf\xe9\"]", {}, false, Start::kept},
        {"raw utf-8", "[\"srv||caf\xc3\xa9\"]", {"srv||caf\xc3\xa9"}, false, Start::read},
        {"escaped", "[\"srv||caf\\u00e9\", \"x\"]", {"srv||caf\xc3\xa9", "x"}, false, Start::read},
        {"duplicates kept", "[\"a\", \"a\"]", {"a", "a"}, false, Start::read},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one folder, so the leftovers of the one before must go. remove_all is
        // needed because the list's path may be a folder after the "folder" case.
        fs::remove_all(file);
        fs::remove(bad);
        // Compared as a string, since comparing the pointers would not compare the text. The null
        // check comes first because building a string from a null pointer is undefined.
        if (c.content && std::string(c.content) == "<dir>") {
            fs::create_directory(file);
        } else if (c.content) {
            write_bytes(file, c.content);
        }

        // A load (the views load the list again and again) changes nothing and says nothing
        // but what it skipped.
        {
            // The inner block ends this capture before the open starts its own, so each line count
            // belongs to one call.
            zolt::test::CaptureConsole console;
            EXPECT_EQ(load_instances(file), c.keys);
            const std::string& err = console.err();
            if (c.skipped) {
                // However many entries are skipped, one line tells of it: the nested case drops
                // three of its four elements and still expects a single line.
                EXPECT_EQ(line_count(err), 1) << err;
                EXPECT_NE(err.find(file.string()), std::string::npos) << err;
            } else {
                EXPECT_EQ(err, "");
            }
            if (c.content && std::string(c.content) != "<dir>") {
                EXPECT_EQ(read_bytes(file), c.content) << "loading changed the file";
            }
            // Loading a missing list must not create it either.
            if (!c.content) {
                EXPECT_FALSE(fs::exists(file));
            }
        }

        // The start of a window or a command says it once, and what the window is to show.
        zolt::test::CaptureConsole console;
        const zolt::InstanceListStart start = zolt::open_instance_list(file);
        EXPECT_EQ(start.keys, c.keys);
        const std::string& err = console.err();
        switch (c.start) {
            case Start::read:
                EXPECT_EQ(start.problem, "");
                // Skipped entries are told on the console but are not a problem for the window, so
                // the problem text stays empty and no .bad file appears.
                EXPECT_EQ(line_count(err), c.skipped ? 1 : 0) << err;
                EXPECT_FALSE(fs::exists(bad));
                break;
            case Start::kept:
                EXPECT_TRUE(start.problem.starts_with(
                    "The instance list could not be read (kept as instances.json.bad): "))
                    << start.problem;
                EXPECT_NE(err.find("Could not read the instance list " + file.string()),
                          std::string::npos)
                    << err;
                // An assertion that stops the test, because read_bytes would throw on a missing
                // file. After the open the old bytes are in .bad and the list itself is a valid
                // empty one.
                ASSERT_TRUE(fs::exists(bad));
                EXPECT_EQ(read_bytes(bad), c.content);
                EXPECT_EQ(read_bytes(file), "[]");
                break;
            case Start::left:
                EXPECT_TRUE(start.problem.starts_with("The instance list could not be read: "))
                    << start.problem;
                EXPECT_EQ(line_count(err), 1) << err;
                EXPECT_NE(err.find(file.string()), std::string::npos) << err;
                // A folder in the file's place is neither moved nor emptied, so the message does
                // not claim that anything was kept.
                EXPECT_TRUE(fs::is_directory(file));
                EXPECT_FALSE(fs::exists(bad));
                break;
        }
        if (c.start == Start::kept) {
            // Set aside, the content is said no more: the next window starts with an empty list.
            zolt::test::CaptureConsole next;
            EXPECT_EQ(load_instances(file), Keys{});
            EXPECT_EQ(zolt::open_instance_list(file).problem, "");
            EXPECT_EQ(next.err(), "");
        }
    }
}

TEST_F(InstanceListTest, MalformedListIsSaidOnceWithWhyAndWhereItIsKept) {
    write_bytes(file, "[\"a||b\", oops");
    zolt::test::CaptureConsole console;
    const zolt::InstanceListStart start = zolt::open_instance_list(file);
    // The loads come after the open, so they read the empty list it left behind and have nothing
    // more to report.
    for (int view = 0; view < 3; ++view) EXPECT_EQ(load_instances(file), Keys{});
    const std::string prefix = "The instance list could not be read (kept as instances.json.bad): ";
    ASSERT_TRUE(start.problem.starts_with(prefix)) << start.problem;
    // Whatever follows the prefix is the parser's reason. Taking it from the window's text and
    // searching for it in the console shows that both give the same one.
    const std::string why = start.problem.substr(prefix.size());
    EXPECT_NE(why.find("parse error"), std::string::npos) << why;
    // The console names the file and the same reason, once.
    const std::string& err = console.err();
    EXPECT_EQ(err.find("Could not read the instance list " + file.string() + ": " + why), 0u)
        << err;
    // The first and the last occurrence are at the same position, so there is just one.
    EXPECT_EQ(err.find("Could not read"), err.rfind("Could not read")) << err;
}

TEST_F(InstanceListTest, UnreadableFileLoadsEmpty) {
    POSIX_ONLY();
    // Root would read the file in spite of its permissions, and the open would then find a valid
    // list.
    if (is_root()) GTEST_SKIP() << "root reads files regardless of permissions";
    write_bytes(file, "[\"a||b\"]");
    fs::permissions(file, fs::perms::none);
    zolt::test::CaptureConsole console;
    EXPECT_EQ(load_instances(file), Keys{});
    EXPECT_EQ(console.err(), "");
    // The message has no "(kept as ...)" part: content that cannot be read cannot be copied to
    // .bad.
    EXPECT_TRUE(zolt::open_instance_list(file).problem.starts_with(
        "The instance list could not be read: "));
    const std::string& err = console.err();
    EXPECT_NE(err.find(file.string()), std::string::npos) << err;
    EXPECT_FALSE(fs::exists(bad));
}

TEST_F(InstanceListTest, LoadsFiftyMegabyteList) {
    std::string content = "[";
    const std::string pad(90, 'p');
    // Apart from the number, an entry takes 99 bytes with its quotes and the comma and space, 49.5
    // million in all. The digits of the numbers add nearly 2.9 million, which brings the text past
    // the 50 million asserted below.
    const int count = 500000;
    for (int i = 0; i < count; ++i) {
        if (i) content += ", ";
        content += "\"srv" + std::to_string(i) + "||" + pad + "\"";
    }
    content += "]";
    ASSERT_GT(content.size(), 50u * 1000 * 1000);
    write_bytes(file, content);
    Keys got = load_instances(file);
    // Must stop the test on a mismatch, since back() on an empty vector is undefined. The last key
    // then shows that the list was read to its end and in order.
    ASSERT_EQ(got.size(), static_cast<size_t>(count));
    EXPECT_EQ(got.back(), "srv" + std::to_string(count - 1) + "||" + pad);
}

TEST_F(InstanceListTest, SurvivesFiftyMegabytesOfNesting) {
    // No document is built, so neither memory nor the stack runs out.
    const size_t depth = 25 * 1000 * 1000;
    // The outermost bracket is the list itself and the rest is its single element, an array. It is
    // skipped as a value that is not a string, so the result is empty with one line on the
    // console.
    write_bytes(file, std::string(depth, '[') + std::string(depth, ']'));
    zolt::test::CaptureConsole console;
    EXPECT_EQ(load_instances(file), Keys{});
    EXPECT_EQ(line_count(console.err()), 1);  // the one element skipped
}

TEST_F(InstanceListTest, FailedWriteLeavesOldFileIntact) {
    POSIX_ONLY();
    save_instances(file, {"old||one", "old||two"});
    const std::string before = read_bytes(file);

    Keys big;
    for (int i = 0; i < 100; ++i) big.push_back("new||" + std::to_string(i));
    {
        // One hundred keys take well over 64 bytes, so the write fails partway. The block lifts
        // the limit again before the last save, which has to succeed.
        FileSizeLimit limit(64);
        EXPECT_THROW(save_instances(file, big), fs::filesystem_error);
    }
    EXPECT_EQ(read_bytes(file), before);
    // No partly written file may stay behind under another name.
    EXPECT_EQ(folder_entries(dir), std::vector<std::string>{"instances.json"});

    save_instances(file, big);  // and it works once the disk has room
    EXPECT_EQ(load_instances(file), big);
}

TEST_F(InstanceListTest, SaveFailuresThrow) {
    write_bytes(dir / "plain", "x");
    fs::create_directory(dir / "taken");
    const fs::path paths[] = {
        dir / "no-such-folder" / "instances.json",
        dir / "plain" / "instances.json",  // parent is a file
        dir / "taken",                     // the target is a folder
    };
    // filesystem_error derives from runtime_error, so the check accepts either.
    for (const auto& p : paths) {
        SCOPED_TRACE(p.string());
        EXPECT_THROW(save_instances(p, {"a||b"}), std::runtime_error);
    }
    // A failed save creates no missing parent folder and leaves nothing in or beside its target.
    EXPECT_EQ(folder_entries(dir), (std::vector<std::string>{"plain", "taken"}));
    EXPECT_EQ(read_bytes(dir / "plain"), "x");
    EXPECT_TRUE(fs::is_empty(dir / "taken"));
}

TEST_F(InstanceListTest, SaveKeepsPermissionsAndSymlink) {
    POSIX_ONLY();
    save_instances(file, {"a"});
    // A mode other than the usual default, so a save that put a newly created file in place
    // without copying the mode would show.
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    save_instances(file, {"b"});
    EXPECT_EQ(fs::status(file).permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

    const fs::path link = dir / "link.json";
    fs::create_symlink(file, link);
    // Saving through a link has to reach the file it points to. A rename onto the link's own path
    // would replace the link and leave the target with its old content.
    save_instances(link, {"c"});
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(load_instances(file), Keys{"c"});
}

// The save itself decides whether the old content is worth a copy, without an open before it. An
// array with a number in it is kept, because load would skip the 42 and the new file would lose
// it. Repeated keys and other spacing are no reason for a copy, since load returns every key of
// such a list.
TEST_F(InstanceListTest, KeepsContentThatLoadCouldNotReturn) {
    struct Case {
        const char* name;
        const char* old;  // nullptr: no file
        bool kept;
    } cases[] = {
        {"malformed", "[\"a||x\", oops", true},
        {"empty file", "", true},
        {"invalid utf-8", "[\"caf\xe9\"]", true},
        {"object", "{\"a||x\": 1}", true},
        {"non-string element", "[\"a||x\", 42]", true},
        {"valid list", "[\"a||x\", \"a||x\"]", false},
        {"hand-formatted list", "[ \"a||x\" ]\n", false},
        {"missing", nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(file);
        fs::remove(bad);
        if (c.old) write_bytes(file, c.old);

        zolt::test::CaptureConsole console;
        save_instances(file, {"b||y"});
        const std::string& err = console.err();

        EXPECT_EQ(read_bytes(file), "[\n    \"b||y\"\n]");
        if (c.kept) {
            ASSERT_TRUE(fs::exists(bad));
            EXPECT_EQ(read_bytes(bad), c.old);
            EXPECT_EQ(line_count(err), 1) << err;
            EXPECT_NE(err.find(bad.string()), std::string::npos) << err;
        } else {
            EXPECT_FALSE(fs::exists(bad));
            EXPECT_EQ(err, "");
        }
    }
}

TEST_F(InstanceListTest, BadCopyReplacesOlderOneButNotWithGoodContent) {
    write_bytes(bad, "an older copy");
    write_bytes(file, "{ hand edited");
    {
        // Captures the expected report about the copy so it does not clutter the test output.
        zolt::test::CaptureConsole quiet;
        save_instances(file, {"a||x"});
    }
    EXPECT_EQ(read_bytes(bad), "{ hand edited");

    // The list is valid by now, so this save has nothing to keep. If it copied anyway, the
    // hand-edited text in .bad would be lost to content that needs no rescue.
    save_instances(file, {"a||x", "b||y"});
    EXPECT_EQ(read_bytes(bad), "{ hand edited");
    EXPECT_EQ(load_instances(file), (Keys{"a||x", "b||y"}));
}

TEST_F(InstanceListTest, SaveFailsWhenBadCopyCannotBeWritten) {
    POSIX_ONLY();
    // The old bytes are larger than the allowed file size, the new list is not: only the copy
    // fails.
    const std::string old = "[\"" + std::string(1000, 'x') + "\", broken";
    write_bytes(file, old);
    {
        // The old content is 1011 bytes and the new list 14, so 500 lies between them.
        FileSizeLimit limit(500);
        EXPECT_THROW(save_instances(file, {"a||x"}), fs::filesystem_error);
    }
    // The copy has to succeed before the list is replaced; in the other order these bytes would be
    // gone. The unfinished copy is removed too.
    EXPECT_EQ(read_bytes(file), old);
    EXPECT_EQ(folder_entries(dir), std::vector<std::string>{"instances.json"});
}

TEST_F(InstanceListTest, SaveRefusesOverUnreadableFile) {
    POSIX_ONLY();
    if (is_root()) GTEST_SKIP() << "root reads files regardless of permissions";
    write_bytes(file, "[\"a||x\"]");
    // Writable but not readable: the save could write here, yet cannot tell whether the content is
    // worth keeping, so it must refuse.
    fs::permissions(file, fs::perms::owner_write);
    EXPECT_THROW(save_instances(file, {"b||y"}), std::runtime_error);
    // Reading is allowed again first, because read_bytes throws on a file it cannot open.
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(read_bytes(file), "[\"a||x\"]");
    EXPECT_FALSE(fs::exists(bad));
}

// On Windows a rename does not replace an existing file: every save after the first one must.
TEST_F(InstanceListTest, SavesOverItsOwnFileAgainAndAgain) {
    // The first round creates the file, the other two replace it.
    for (int i = 0; i < 3; ++i) {
        const Keys keys = {"srv||" + std::to_string(i)};
        save_instances(file, keys);
        EXPECT_EQ(load_instances(file), keys);
    }
    EXPECT_EQ(folder_entries(dir), std::vector<std::string>{"instances.json"});
}

// A data folder with spaces and letters outside ASCII, as Windows user names give.
TEST(InstanceListFolder, PathWithSpacesAndAccents) {
    zolt::test::TempDir tmp;
    // On Windows a path built from a plain narrow string is read in the active code page, which
    // would garble these UTF-8 bytes, so the conversion goes through the platform helper.
    const fs::path dir =
        zolt::platform::path_from_text(tmp.path() + "/J\xC3\xB6rg M\xC3\xBCller/ZOLT");
    fs::create_directories(dir);
    save_instances(dir / "instances.json", {"a||b"});
    save_instances(dir / "instances.json", {"c||d"});
    EXPECT_EQ(load_instances(dir / "instances.json"), Keys{"c||d"});
}

#ifdef _WIN32
// Windows refuses to replace a file that another program holds open without delete sharing.
TEST_F(InstanceListTest, FileHeldOpenElsewhereIsRetriedThenReported) {
    save_instances(file, {"old||one"});
    const std::string before = read_bytes(file);
    // Sharing for reading only lets the save look at the old content, while replacing the file is
    // refused as long as the handle is open.
    HANDLE held = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    // A plain try block instead of EXPECT_THROW, because the text of the error is checked: it has
    // to say what failed and the likely cause.
    try {
        save_instances(file, {"new||two"});
        ADD_FAILURE() << "no error";
    } catch (const fs::filesystem_error& e) {
        EXPECT_NE(std::string(e.what()).find("cannot replace"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("another program"), std::string::npos) << e.what();
    }
    CloseHandle(held);
    EXPECT_EQ(read_bytes(file), before);
    EXPECT_EQ(folder_entries(dir), std::vector<std::string>{"instances.json"});

    // Let go while the save is still retrying: it goes through.
    held = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    // The handle is closed after 300 ms, so the save has to keep trying for longer than that.
    std::thread release([held] {
        Sleep(300);
        CloseHandle(held);
    });
    // The macro catches an exception, so the join below is reached in either case; destroying a
    // thread that is still joinable would end the process.
    EXPECT_NO_THROW(save_instances(file, {"new||two"}));
    release.join();
    EXPECT_EQ(load_instances(file), Keys{"new||two"});
}

TEST_F(InstanceListTest, ReadOnlyFileIsNotReplaced) {
    save_instances(file, {"old||one"});
    const std::string before = read_bytes(file);
    // Stops the test if the attribute cannot be set, since the save would then rightly succeed.
    ASSERT_TRUE(SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_READONLY));
    EXPECT_THROW(save_instances(file, {"new||two"}), fs::filesystem_error);
    SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_NORMAL);
    EXPECT_EQ(read_bytes(file), before);
    EXPECT_EQ(folder_entries(dir), std::vector<std::string>{"instances.json"});
}
#endif
