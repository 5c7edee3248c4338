#include "shell/log_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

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

constexpr std::uint64_t LIMIT = 1'048'576;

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
    static void SetUpTestSuite() {
        if (root_) return;  // the parameterised suite shares the folder too
        root_ = new std::string(make_temp_dir());
        folder_ = new std::string(*root_ + "/local/com.tolvek.desktop/logs");
        init_log_file(app_with_log_dir(*folder_));
    }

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

    init_log_file(app_with_log_dir(*root_ + "/elsewhere"));
    EXPECT_EQ(*log_file_path(), log_path());
}

TEST_F(LogFileTest, FolderAndFileAreForTheUserOnly) {
    fs::remove_all(*root_ + "/local");
    init_log_file(app_with_log_dir(*folder_));  // creates the folders again, path unchanged
    log_line("private");

    struct stat info {};
    ASSERT_EQ(::stat(folder_->c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(log_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

struct LineCase {
    const char* name;
    std::chrono::nanoseconds system_time;
    std::string message;
    std::string expected;
};

class LogLineFormatTest : public LogFileTest, public ::testing::WithParamInterface<LineCase> {};

TEST_P(LogLineFormatTest, FileGetsStampSpaceMessageLineFeedAndStderrTheBareMessage) {
    clock_.set_system_time(GetParam().system_time);
    ::testing::internal::CaptureStderr();
    log_line(GetParam().message);
    const std::string err = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(err, GetParam().message + "\n");
    EXPECT_EQ(read_all(log_path()), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, LogLineFormatTest,
    ::testing::Values(
        LineCase{"plain", std::chrono::seconds(951'782'400), "start: Tolvek 0.2.14 (pid 4242)",
                 "2000-02-29T00:00:00Z start: Tolvek 0.2.14 (pid 4242)\n"},
        LineCase{"fraction_dropped", std::chrono::seconds(86'399) + 999'999'999ns, "x",
                 "1970-01-01T23:59:59Z x\n"},
        LineCase{"before_1970", -std::chrono::seconds(5), "early", "1970-01-01T00:00:00Z early\n"},
        LineCase{"line_feed_inside", std::chrono::seconds(0), "first\nsecond",
                 "1970-01-01T00:00:00Z first\nsecond\n"},
        LineCase{"ukrainian", std::chrono::seconds(0), "navigation: main — цикл зупинено",
                 "1970-01-01T00:00:00Z navigation: main — цикл зупинено\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LogFileTest, RotatesOnlyAFileLongerThanOneMebibyte) {
    write_bytes(rotated_path(), 10, 'o');  // an older generation, to be replaced
    write_bytes(log_path(), LIMIT, 'a');

    log_line("at the limit");
    EXPECT_EQ(read_all(rotated_path()), std::string(10, 'o'));
    const std::string long_file = std::string(LIMIT, 'a') + "2023-11-14T22:13:20Z at the limit\n";
    EXPECT_EQ(read_all(log_path()), long_file);

    log_line("over the limit");
    EXPECT_EQ(read_all(rotated_path()), long_file);
    EXPECT_EQ(read_all(log_path()), "2023-11-14T22:13:20Z over the limit\n");
}

TEST_F(LogFileTest, RotatesAtOneByteOverTheLimit) {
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
    EXPECT_EQ(read_all(log_path()),
              std::string(LIMIT + 1, 'c') + "2023-11-14T22:13:20Z one\n2023-11-14T22:13:20Z two\n");

    fs::remove_all(rotated_path());
    log_line("three");
    EXPECT_EQ(read_all(log_path()), "2023-11-14T22:13:20Z three\n");
    EXPECT_TRUE(fs::is_regular_file(rotated_path()));
}

TEST_F(LogFileTest, DeletedFileIsCreatedAgainButADeletedFolderIsNot) {
    log_line("before");
    fs::remove(log_path());
    log_line("after");
    EXPECT_EQ(read_all(log_path()), "2023-11-14T22:13:20Z after\n");

    fs::remove_all(*folder_);
    log_line("lost");
    EXPECT_FALSE(fs::exists(*folder_));
}

TEST_F(LogFileTest, LinesOfTwoThreadsNeverMix) {
    // Well under the rotation limit, so every line stays in the one file.
    constexpr int LINES = 100;
    const std::string a(5'000, 'a');
    const std::string b(5'000, 'b');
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
            ADD_FAILURE() << "a mixed line of " << line.size() << " bytes";
        }
    }
    EXPECT_EQ(count_a, LINES);
    EXPECT_EQ(count_b, LINES);
}

// ---- Before and without a log folder ---------------------------------------------

// The log path can be set only once per process, so each of these runs in a
// fresh one; a failed check ends it with code 1 and says why.
void require(bool condition, const char* what) {
    if (condition) return;
    std::fprintf(stderr, "check failed: %s\n", what);
    std::_Exit(1);
}

class LogFileStartTest : public ::testing::Test {
protected:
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
    EXPECT_EXIT(
        {
            init_log_file(app_with_log_dir(std::nullopt));
            log_line("stderr only");
            require(log_file_path() == nullptr, "no path");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(LogFileStartTest, UncreatableLogFolderLeavesFileLoggingOff) {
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
