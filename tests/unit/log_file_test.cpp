/*
 * Checks the log: format_log_stamp turns Unix seconds into a UTC stamp, log_text turns a message
 * into one bounded, escaped line, and log_line writes that text bare to standard error and stamped
 * to wrapper.log in the folder given to init_log_file. Since init_log_file keeps the first path it
 * sets for the whole process, the file tests share one folder, prepared in SetUpTestSuite and
 * emptied before each test. The start tests run in death-test children instead. The fake clock's
 * system time gives every stamp, so most expected lines begin with 2023-11-14T22:13:20Z.
 */
#include "shell/log_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fake/fake_clock.h"
#include "fake/fake_platform.h"

namespace tolvek {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace std::string_literals;

// Rotation threshold, 1024 × 1024 bytes: a file of exactly this size still gets the next line
// appended, and only a larger one is renamed to wrapper.1.log first.
constexpr std::uint64_t LIMIT = 1'048'576;

// mkdtemp fills in the XXXXXX in place, hence the writable string; a failure aborts because no
// test could run without the folder.
std::string make_temp_dir() {
    std::string pattern = (fs::temp_directory_path() / "log_file_test.XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    return pattern;
}

std::string read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void write_bytes(const std::string& path, std::size_t size, char fill) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << std::string(size, fill);
}

// Builds an app without a main window whose log folder is log_dir; with std::nullopt it has no log
// folder at all.
AppHandle app_with_log_dir(std::optional<std::string> log_dir) {
    fake::AppOptions options;
    options.with_main_window = false;
    options.log_dir = std::move(log_dir);
    return fake::make_app(options);
}

// ---- Stamps --------------------------------------------------------------------

struct StampCase {
    const char* name;
    std::uint64_t seconds;
    const char* stamp;
};

class LogStampTest : public ::testing::TestWithParam<StampCase> {};

TEST_P(LogStampTest, GivesTheUtcCivilDateAndTime) {
    EXPECT_EQ(format_log_stamp(GetParam().seconds), GetParam().stamp);
}

// 86'399 is one second short of a day (24 × 3600), and 2000 is a leap year as a multiple of 400.
// At 4'107'542'400 the century year 2100 goes from 28 February to 1 March, so it is not one. The
// last case shows the year widens to five digits.
INSTANTIATE_TEST_SUITE_P(
    Instants, LogStampTest,
    ::testing::Values(StampCase{"epoch", 0, "1970-01-01T00:00:00Z"},
                      StampCase{"end_of_the_first_day", 86'399, "1970-01-01T23:59:59Z"},
                      StampCase{"end_of_1999", 946'684'799, "1999-12-31T23:59:59Z"},
                      StampCase{"leap_day_2000", 951'782'400, "2000-02-29T00:00:00Z"},
                      StampCase{"november_2023", 1'700'000'000, "2023-11-14T22:13:20Z"},
                      StampCase{"leap_day_2024", 1'709'164'800, "2024-02-29T00:00:00Z"},
                      StampCase{"end_of_february_2100", 4'107'542'399, "2100-02-28T23:59:59Z"},
                      StampCase{"march_2100_not_a_leap_year", 4'107'542'400,
                                "2100-03-01T00:00:00Z"},
                      StampCase{"end_of_9999", 253'402'300'799, "9999-12-31T23:59:59Z"},
                      StampCase{"year_10000", 253'402'300'800, "10000-01-01T00:00:00Z"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- The file, once prepared ------------------------------------------------------

// The log path is set once per process, so these tests share one prepared
// folder and start each from an empty one.
class LogFileTest : public ::testing::Test {
protected:
    // Runs once per suite built on LogFileTest, the line format suite included. The strings are
    // allocated on the first run and kept for the process, because the path can't be set again and
    // every suite must use that first folder.
    static void SetUpTestSuite() {
        if (root_) return;  // the parameterised suite shares the folder too
        root_ = new std::string(make_temp_dir());
        // Several levels that don't exist yet, so init_log_file must create each one.
        folder_ = new std::string(*root_ + "/local/com.tolvek.desktop/logs");
        init_log_file(app_with_log_dir(*folder_));
    }

    // Each test starts from an empty folder, so log_line creates wrapper.log itself. The clock
    // starts at 1'700'000'000 seconds, which stamps as 2023-11-14T22:13:20Z.
    void SetUp() override {
        fs::remove_all(*folder_);
        fs::create_directories(*folder_);
        clock_.set_system_time(std::chrono::seconds(1'700'000'000));
    }

    static std::string log_path() { return *folder_ + "/wrapper.log"; }
    static std::string rotated_path() { return *folder_ + "/wrapper.1.log"; }

    fake::FakeClock clock_;
    static std::string* root_;
    static std::string* folder_;
};

std::string* LogFileTest::root_ = nullptr;
std::string* LogFileTest::folder_ = nullptr;

TEST_F(LogFileTest, PathIsTheLogFolderWithWrapperLogAndIsSetOnlyOnce) {
    ASSERT_NE(log_file_path(), nullptr);
    EXPECT_EQ(*log_file_path(), log_path());

    // A later init, even a successful one, keeps the first path; only after a failed init can a
    // later one set it, as UncreatableLogFolderLeavesFileLoggingOff shows.
    init_log_file(app_with_log_dir(*root_ + "/elsewhere"));
    EXPECT_EQ(*log_file_path(), log_path());
}

TEST_F(LogFileTest, FolderAndFileAreForTheUserOnly) {
    // Removing the tree above the folder makes the second init create every level again, so the
    // modes below are the ones the log code sets, not those SetUp's create_directories left.
    fs::remove_all(*root_ + "/local");
    init_log_file(app_with_log_dir(*folder_));  // creates the folders again, path unchanged
    log_line("private");

    struct stat info {};
    ASSERT_EQ(::stat(folder_->c_str(), &info), 0);
    // The 0777 mask keeps only the permission bits: 0700 for the folder and 0600 for the file
    // leave both to their owner alone.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(log_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

struct LineCase {
    const char* name;
    std::chrono::nanoseconds system_time;
    std::string message;
    const char* stamp;
    std::string text;  // what standard error gets, and the file after the stamp
};

class LogLineFormatTest : public LogFileTest, public ::testing::WithParamInterface<LineCase> {};

TEST_P(LogLineFormatTest, FileGetsStampSpaceTextLineFeedAndStderrTheBareText) {
    clock_.set_system_time(GetParam().system_time);
    ::testing::internal::CaptureStderr();
    log_line(GetParam().message);
    const std::string err = ::testing::internal::GetCapturedStderr();

    // Standard error gets the escaped text without a stamp; the file gets the stamp, one space,
    // the same text and a line feed.
    EXPECT_EQ(err, GetParam().text + "\n");
    EXPECT_EQ(read_all(log_path()), std::string(GetParam().stamp) + " " + GetParam().text + "\n");
}

// Fractions are truncated, so 86'399 s plus 999'999'999 ns still stamps 23:59:59, and a time five
// seconds before 1970 stamps the epoch itself. A line feed, terminal escapes and a NUL turn into
// visible escapes, while Cyrillic text and the dash pass unchanged. In the last case the source
// has a real backslash before n, which doubles to \\n, and a real line feed, which becomes \n;
// U+202E and U+200B are written in lowercase hex.
INSTANTIATE_TEST_SUITE_P(
    Lines, LogLineFormatTest,
    ::testing::Values(
        LineCase{"plain", std::chrono::seconds(951'782'400), "start: Tolvek 0.2.14 (pid 4242)",
                 "2000-02-29T00:00:00Z", "start: Tolvek 0.2.14 (pid 4242)"},
        LineCase{"fraction_dropped", std::chrono::seconds(86'399) + 999'999'999ns, "x",
                 "1970-01-01T23:59:59Z", "x"},
        LineCase{"before_1970", -std::chrono::seconds(5), "early", "1970-01-01T00:00:00Z", "early"},
        LineCase{"line_feed_inside", std::chrono::seconds(0), "first\nsecond",
                 "1970-01-01T00:00:00Z", R"(first\nsecond)"},
        LineCase{"terminal_escape", std::chrono::seconds(0), "hotkeys: \x1b]0;owned\x07\x1b[2J",
                 "1970-01-01T00:00:00Z", R"(hotkeys: \x1b]0;owned\x07\x1b[2J)"},
        LineCase{"nul", std::chrono::seconds(0), std::string("Ctrl+Alt+K\0Shift", 16),
                 "1970-01-01T00:00:00Z", R"(Ctrl+Alt+K\x00Shift)"},
        LineCase{"ukrainian", std::chrono::seconds(0), "navigation: main — цикл зупинено",
                 "1970-01-01T00:00:00Z", "navigation: main — цикл зупинено"},
        // A literal "\n" and an escaped line feed, a reversed and a hidden
        // text: each reads back as what it was.
        LineCase{"backslash_right_to_left_override_and_zero_width_space", std::chrono::seconds(0),
                 "toast: a\\nb \u202Egnp.exe \u200Bx\ny", "1970-01-01T00:00:00Z",
                 R"(toast: a\\nb \u202egnp.exe \u200bx\ny)"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- One line's text ------------------------------------------------------------

struct TextCase {
    const char* name;
    std::string message;
    std::string text;
};

class LogTextTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(LogTextTest, KeepsOneBoundedLineOfPrintableText) {
    EXPECT_EQ(log_text(GetParam().message), GetParam().text);
}

// The cut counts below fix LOG_LINE_LIMIT at 4096: ten mebibytes is 10'485'760 bytes, and
// 10'485'760 − 10'481'664 = 4096 kept.
const std::string AT_LIMIT(LOG_LINE_LIMIT, 'a');

INSTANTIATE_TEST_SUITE_P(
    Texts, LogTextTest,
    ::testing::Values(
        TextCase{"plain", "update: 0.3.0 is ready", "update: 0.3.0 is ready"},
        TextCase{"backslashes_and_quotes", R"(C:\calls "x" \\ \n)", R"(C:\\calls "x" \\\\ \\n)"},
        TextCase{"not_control", "a\u00a0b\u2028c\u00ffd\u200A\u2065\u2070",
                 "a\u00a0b\u2028c\u00ffd\u200A\u2065\u2070"},
        TextCase{"bidi_controls",
                 "\u061C \u200E\u200F \u202A\u202B\u202C\u202D\u202E \u2066\u2067\u2068\u2069",
                 R"(\u061c \u200e\u200f \u202a\u202b\u202c\u202d\u202e \u2066\u2067\u2068\u2069)"},
        TextCase{"invisible_format_characters",
                 "\u200B\u200C\u200D \u2060\u2061\u2062\u2063\u2064 \uFEFF",
                 R"(\u200b\u200c\u200d \u2060\u2061\u2062\u2063\u2064 \ufeff)"},
        TextCase{"line_breaks_and_tab", "a\r\nb\tc\n", R"(a\r\nb\tc\n)"},
        TextCase{"other_c0_and_del", std::string("\0\x01\x1b\x1f\x7f", 5),
                 R"(\x00\x01\x1b\x1f\x7f)"},
        TextCase{"c1", "\u0080 \u0085 \u009b[31m \u009f", R"(\u0080 \u0085 \u009b[31m \u009f)"},
        TextCase{"invalid_utf8", "\xc3\x28 \x80 \xc0\xaf \xed\xa0\x80 \xf4\x90\x80\x80 \xff",
                 R"(\xc3( \x80 \xc0\xaf \xed\xa0\x80 \xf4\x90\x80\x80 \xff)"},
        TextCase{"cut_off_sequence_at_the_end", "ab\xe2\x82", R"(ab\xe2\x82)"},
        TextCase{"exactly_the_limit", AT_LIMIT, AT_LIMIT},
        TextCase{"one_byte_over", AT_LIMIT + "b", AT_LIMIT + "... (1 more byte cut)"},
        TextCase{"ten_mebibytes", std::string(10 * 1024 * 1024, 'x'),
                 std::string(LOG_LINE_LIMIT, 'x') + "... (10481664 more bytes cut)"},
        TextCase{"cut_between_characters", std::string(LOG_LINE_LIMIT - 1, 'a') + "жж",
                 std::string(LOG_LINE_LIMIT - 1, 'a') + "... (4 more bytes cut)"},
        TextCase{"cut_before_an_escape", std::string(LOG_LINE_LIMIT - 1, 'a') + "\n",
                 std::string(LOG_LINE_LIMIT - 1, 'a') + "... (1 more byte cut)"},
        TextCase{"escapes_count_towards_the_limit", std::string(LOG_LINE_LIMIT, '\n'),
                 [] {
                     // The limit counts output bytes and the note counts input bytes left: 4096
                     // line feeds give 2048 two-byte escapes, which fill the limit, and the other
                     // 2048 are reported cut. Nothing is split either: after 4095 a's, a two-byte
                     // ж or the two-byte \n escape would reach 4097, so the rest goes, 4 bytes for
                     // two ж and 1 for the line feed.
                     std::string text;
                     for (std::size_t i = 0; i < LOG_LINE_LIMIT / 2; ++i) text += "\\n";
                     return text + "... (2048 more bytes cut)";
                 }()}),
    [](const auto& info) { return std::string(info.param.name); });

// One message tries to begin a new stamped line, carry a NUL, clear the terminal and run to ten
// mebibytes; the file must still hold exactly three lines.
TEST_F(LogFileTest, OneHostileMessageIsOneLineAndKeepsTheHistory) {
    log_line("start: Tolvek 0.2.14 (pid 7)");
    // The s suffix keeps the NUL and the bytes after it in the std::string.
    std::string hostile = "hotkeys: the answer is \n2023-11-14T22:13:20Z forged\r\0\x1b[2J"s;
    hostile += std::string(10 * 1024 * 1024, 'K');
    log_line(hostile);
    log_line("after");

    const std::string file = read_all(log_path());
    EXPECT_EQ(file.find('\0'), std::string::npos);
    EXPECT_FALSE(fs::exists(rotated_path())) << "one answer must not rotate the history away";
    std::istringstream lines(file);
    std::vector<std::string> all;
    for (std::string line; std::getline(lines, line);) all.push_back(line);
    // getline splits only at real line feeds, so three entries show the embedded \n stayed
    // escaped.
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0], "2023-11-14T22:13:20Z start: Tolvek 0.2.14 (pid 7)");
    EXPECT_EQ(
        all[1].rfind(
            R"(2023-11-14T22:13:20Z hotkeys: the answer is \n2023-11-14T22:13:20Z forged\r\x00\x1b[2JKKK)",
            0),
        0u)
        << all[1].substr(0, 200);
    // 21 is the stamp and its space, and 40 leaves room for the "... (N more bytes cut)" note. A
    // line cut to about 4 KiB also keeps the file far below LIMIT, which is why nothing rotated.
    EXPECT_LE(all[1].size(), 21 + LOG_LINE_LIMIT + 40);
    EXPECT_EQ(all[2], "2023-11-14T22:13:20Z after");
}

TEST_F(LogFileTest, RotatesOnlyAFileLongerThanOneMebibyte) {
    write_bytes(rotated_path(), 10, 'o');  // an older generation, to be replaced
    write_bytes(log_path(), LIMIT, 'a');

    // The size before writing is exactly LIMIT, not more, so this line is appended.
    log_line("at the limit");
    EXPECT_EQ(read_all(rotated_path()), std::string(10, 'o'));
    const std::string long_file = std::string(LIMIT, 'a') + "2023-11-14T22:13:20Z at the limit\n";
    EXPECT_EQ(read_all(log_path()), long_file);

    // The file is now LIMIT + 34 bytes (20 for the stamp, 1 space, 12 of text, 1 line feed), so it
    // is renamed over the 10 o's and this line starts a new file.
    log_line("over the limit");
    EXPECT_EQ(read_all(rotated_path()), long_file);
    EXPECT_EQ(read_all(log_path()), "2023-11-14T22:13:20Z over the limit\n");
}

TEST_F(LogFileTest, RotatesAtOneByteOverTheLimit) {
    // LIMIT + 1 is the smallest size that rotates; the rename moves the file whole, size and all.
    write_bytes(log_path(), LIMIT + 1, 'b');
    log_line("fresh");
    EXPECT_EQ(fs::file_size(rotated_path()), LIMIT + 1);
    EXPECT_EQ(read_all(log_path()), "2023-11-14T22:13:20Z fresh\n");
}

TEST_F(LogFileTest, RefusedRenameKeepsAppendingAndLaterLinesTryAgain) {
    // A non-empty folder in the rotated file's place makes the rename fail.
    fs::create_directories(rotated_path() + "/busy");
    write_bytes(log_path(), LIMIT + 1, 'c');

    log_line("one");
    log_line("two");
    // Both lines were appended after refused renames: a failed rotation loses no line and doesn't
    // switch file logging off.
    EXPECT_EQ(read_all(log_path()),
              std::string(LIMIT + 1, 'c') + "2023-11-14T22:13:20Z one\n2023-11-14T22:13:20Z two\n");

    fs::remove_all(rotated_path());
    log_line("three");
    EXPECT_EQ(read_all(log_path()), "2023-11-14T22:13:20Z three\n");
    EXPECT_TRUE(fs::is_regular_file(rotated_path()));
}

// A link at the log's name leads nowhere: the file it names gets no line,
// which stays on standard error.
TEST_F(LogFileTest, LinkAtTheLogsNameIsNotFollowed) {
    const std::string elsewhere = *root_ + "/elsewhere.txt";
    write_bytes(elsewhere, 3, 'x');
    fs::create_symlink(elsewhere, log_path());
    ::testing::internal::CaptureStderr();
    log_line("kept on stderr");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "kept on stderr\n");
    EXPECT_EQ(read_all(elsewhere), "xxx");
    fs::remove(elsewhere);
}

TEST_F(LogFileTest, DeletedFileIsCreatedAgainButADeletedFolderIsNot) {
    log_line("before");
    // Deleting the file between lines makes the next log_line create it again, holding only the
    // new line.
    fs::remove(log_path());
    log_line("after");
    EXPECT_EQ(read_all(log_path()), "2023-11-14T22:13:20Z after\n");

    // The folder itself isn't recreated: the line is not written and the folder stays absent.
    fs::remove_all(*folder_);
    log_line("lost");
    EXPECT_FALSE(fs::exists(*folder_));
}

TEST_F(LogFileTest, LinesOfTwoThreadsNeverMix) {
    // Well under the rotation limit, so every line stays in the one file, and
    // each line under the line limit.
    constexpr int LINES = 100;
    // 200 lines of 21 + 4096 + 1 = 4118 bytes end the file at 823'600 bytes, below LIMIT, and at
    // exactly LOG_LINE_LIMIT nothing is cut.
    const std::string a(LOG_LINE_LIMIT, 'a');
    const std::string b(LOG_LINE_LIMIT, 'b');
    std::thread first([&] {
        for (int i = 0; i < LINES; ++i) log_line(a);
    });
    std::thread second([&] {
        for (int i = 0; i < LINES; ++i) log_line(b);
    });
    first.join();
    second.join();

    std::istringstream lines(read_all(log_path()));
    std::string line;
    int count_a = 0, count_b = 0;
    while (std::getline(lines, line)) {
        if (line == "2023-11-14T22:13:20Z " + a) {
            ++count_a;
        } else if (line == "2023-11-14T22:13:20Z " + b) {
            ++count_b;
        } else {
            // A line that matches neither whole stamped line means two writes interleaved; its
            // size is reported instead of its text.
            ADD_FAILURE() << "a mixed line of " << line.size() << " bytes";
        }
    }
    EXPECT_EQ(count_a, LINES);
    EXPECT_EQ(count_b, LINES);
}

TEST_F(LogFileTest, BoundedThreadGivesUpOnAHeldLockAndKeepsTheLineOnStderr) {
    auto held = lock_mutex(LOG_FILE_LOCK);  // as by a hung main thread in the middle of a line
    std::string stderr_text;
    std::chrono::steady_clock::duration waited{};
    std::thread bounded([&] {
        // Set inside the new thread, the one that will wait for the lock.
        bound_log_waits_of_this_thread(100ms);
        ::testing::internal::CaptureStderr();
        const auto start = std::chrono::steady_clock::now();
        log_line("hang: the main thread has not answered for 4s");
        waited = std::chrono::steady_clock::now() - start;
        stderr_text = ::testing::internal::GetCapturedStderr();
    });
    bounded.join();
    // At least the 100 ms bound but far below 5 s: the thread gave up after its bound rather than
    // waiting for the lock to be freed.
    EXPECT_GE(waited, 100ms);
    EXPECT_LT(waited, 5s);
    EXPECT_EQ(stderr_text, "hang: the main thread has not answered for 4s\n");
    // SetUp left the folder empty, so the missing file shows the line never reached it.
    EXPECT_FALSE(fs::exists(log_path()));

    // Free again: the bounded thread's lines reach the file as any other's.
    held.native().unlock();
    std::thread again([] {
        bound_log_waits_of_this_thread(100ms);
        log_line("hang: the main thread answers again after 5s");
    });
    again.join();
    EXPECT_EQ(read_all(log_path()),
              "2023-11-14T22:13:20Z hang: the main thread answers again after 5s\n");
    // Locked again before held goes out of scope, so its release finds the mutex locked.
    held.native().lock();
}

// ---- Before and without a log folder ---------------------------------------------

// The log path can be set only once per process, so each of these runs in a
// fresh one; a failed check ends it with code 1 and says why.
void require(bool condition, const char* what) {
    if (condition) return;
    std::fprintf(stderr, "check failed: %s\n", what);
    // std::_Exit ends the child at once, without static destructors or atexit handlers, so only
    // this exit code reaches EXPECT_EXIT.
    std::_Exit(1);
}

class LogFileStartTest : public ::testing::Test {
protected:
    // The threadsafe style re-runs the test binary with only this test selected, so each child
    // starts with no log path set.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(LogFileStartTest, MessagesBeforeInitNeverReachTheFile) {
    EXPECT_EXIT(
        {
            const std::string folder = make_temp_dir() + "/logs";
            fake::FakeClock clock;
            clock.set_system_time(std::chrono::seconds(0));
            log_line("too early");
            require(log_file_path() == nullptr, "no path before init");
            init_log_file(app_with_log_dir(folder));
            log_line("in time");
            require(read_all(folder + "/wrapper.log") == "1970-01-01T00:00:00Z in time\n",
                    "only the later line is in the file");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(LogFileStartTest, NoLogFolderFromTheResolverLeavesFileLoggingOff) {
    // With std::nullopt init_log_file has no folder to use; the line stays on standard error and
    // no path is set.
    EXPECT_EXIT(
        {
            init_log_file(app_with_log_dir(std::nullopt));
            log_line("stderr only");
            require(log_file_path() == nullptr, "no path");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// A folder that was already weak (a shared machine, a restored backup): the
// user's own is closed, another user's is not used, and standard error says
// why, once.
TEST_F(LogFileStartTest, LogFolderOpenToOthersIsClosedFirst) {
    // Here ^$ requires an empty standard error: closing the user's own folder to 0700 happens
    // without a message.
    EXPECT_EXIT(
        {
            const std::string folder = make_temp_dir() + "/logs";
            fs::create_directories(folder);
            require(::chmod(folder.c_str(), 0777) == 0, "chmod");
            init_log_file(app_with_log_dir(folder));
            struct stat info {};
            require(::stat(folder.c_str(), &info) == 0 && (info.st_mode & 0777) == 0700,
                    "the folder is closed to 0700");
            require(log_file_path() != nullptr, "and used");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "^$");
}

TEST_F(LogFileStartTest, LogFolderOfAnotherUserLeavesFileLoggingOffAndSaysWhy) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another user takes root";
    // The expected standard error holds the warning once, then the bare line; the folder keeps
    // 0777 because it belongs to another user.
    EXPECT_EXIT(
        {
            const std::string folder = make_temp_dir() + "/logs";
            fs::create_directories(folder);
            require(::chmod(folder.c_str(), 0777) == 0, "chmod");
            require(::chown(folder.c_str(), 65534, 65534) == 0, "chown");
            init_log_file(app_with_log_dir(folder));
            log_line("stderr only");
            require(log_file_path() == nullptr, "no path");
            require(!fs::exists(folder + "/wrapper.log"), "nothing written there");
            struct stat info {};
            require(::stat(folder.c_str(), &info) == 0 && (info.st_mode & 0777) == 0777,
                    "another user's folder is left as it is");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0),
        "^log: .*/logs belongs to another user \\(uid 65534\\); the log goes to standard error "
        "only\nstderr only\n$");
}

TEST_F(LogFileStartTest, UncreatableLogFolderLeavesFileLoggingOff) {
    // A regular file in the path makes the folder impossible to create, so this init sets no path,
    // and the later init with a creatable folder still sets it.
    EXPECT_EXIT(
        {
            const std::string root = make_temp_dir();
            write_bytes(root + "/plain-file", 1, 'x');
            const std::string folder = root + "/plain-file/logs";
            init_log_file(app_with_log_dir(folder));
            log_line("stderr only");
            require(log_file_path() == nullptr, "no path");
            init_log_file(app_with_log_dir(root + "/later"));
            require(log_file_path() != nullptr && *log_file_path() == root + "/later/wrapper.log",
                    "a later successful init still sets the path");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tolvek
