/*
 * Checks read_cookie_database against SQLite files the test writes in the shape of the web view's
 * cookie table: which rows become cookies, how times and domains are converted, and what the
 * errors say when SQLite or the table is missing or wrong. Each test gets a fresh folder from
 * mkdtemp, removed afterwards. make writes through the linked SQLite, while the reader is given a
 * library name to load, so a test can point it at a missing or unrelated library. The last test
 * loads the same file into CookieMirror.
 */
#include "platform/desktop/cookie_database.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/desktop/cookie_mirror.h"

namespace tolvek::desktop {
namespace {

namespace fs = std::filesystem;

// Microseconds from 1601-01-01 to 1970-01-01, the store's epoch.
constexpr std::int64_t EPOCH_US = 11'644'473'600LL * 1'000'000LL;

// The columns of the web view's cookie table that the read uses.
constexpr const char* SCHEMA =
    "CREATE TABLE cookies (creation_utc INTEGER NOT NULL, host_key TEXT NOT NULL, "
    "top_frame_site_key TEXT NOT NULL, name TEXT NOT NULL, value TEXT NOT NULL, "
    "encrypted_value BLOB NOT NULL, path TEXT NOT NULL, expires_utc INTEGER NOT NULL, "
    "is_secure INTEGER NOT NULL, has_expires INTEGER NOT NULL)";

class CookieDatabase : public testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "cookie_database_test.XXXXXX").string();
        // mkdtemp replaces the six X's in place, so the string then holds the created folder's
        // name.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        folder = pattern;
        path = folder + "/Cookies";
    }
    void TearDown() override { fs::remove_all(folder); }

    // Runs each statement on its own: a failing one is reported with SQLite's message and the rest
    // still run. sqlite3_open creates the file when it is absent.
    void make(const std::vector<std::string>& statements) {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
        for (const auto& sql : statements) {
            char* error = nullptr;
            EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK)
                << (error ? error : "") << " in " << sql;
            // sqlite3_free accepts a null pointer, so it is called whether or not a message was
            // set.
            sqlite3_free(error);
        }
        sqlite3_close(db);
    }

    std::string folder;
    std::string path;
};

TEST_F(CookieDatabase, ReadsWhatTheStoreKeptAndSkipsWhatCannotBeSent) {
    // Times count microseconds from 1601: 11644473605000000 less the 11644473600000000 up to 1970
    // is 5000000, five seconds.
    make({SCHEMA,
          // creation 1970 + 5 s; expires 1970 + 1000 s
          "INSERT INTO cookies VALUES (11644473605000000, 'app.example.com', '', 'tolvek_session', "
          "'abc123', x'', '/', 11644474600000000, 1, 1)",
          "INSERT INTO cookies VALUES (11644473606000000, '.example.com', '', 'wide', 'w', x'', "
          "'', 0, 0, 0)",
          "INSERT INTO cookies VALUES (11644473607000000, 'app.example.com', '', 'empty', '', x'', "
          "'/a', 0, 0, 0)",
          "INSERT INTO cookies VALUES (1, 'app.example.com', 'https://other.example', "
          "'partitioned', "
          "'p', x'', '/', 0, 0, 0)",
          "INSERT INTO cookies VALUES (2, 'app.example.com', '', 'sealed', '', x'763130', '/', 0, "
          "0, "
          "0)"});

    auto read = read_cookie_database(path);
    ASSERT_TRUE(read.ok()) << read.error();
    // Five rows give three cookies: the row with a top-frame site key and the row whose value is
    // only in encrypted_value are left out.
    ASSERT_EQ(read->size(), 3u);

    const StoredCookie& session = (*read)[0];
    EXPECT_EQ(session.name, "tolvek_session");
    EXPECT_EQ(session.value, "abc123");
    EXPECT_EQ(session.domain, "app.example.com");
    EXPECT_TRUE(session.host_only);
    EXPECT_EQ(session.path, "/");
    EXPECT_TRUE(session.secure);
    EXPECT_EQ(session.creation_unix_us, 5'000'000);
    // 11644474600000000 less the offset is 1000000000 microseconds, a thousand seconds.
    // has_expires is 1 here, so an expiry is present.
    EXPECT_EQ(session.expires_unix_us, std::optional<std::int64_t>(1'000'000'000));

    const StoredCookie& wide = (*read)[1];
    // The leading dot is stripped and marks a domain cookie, not a host-only one.
    EXPECT_EQ(wide.domain, "example.com");
    EXPECT_FALSE(wide.host_only);
    EXPECT_EQ(wide.path, "/") << "an empty path is the root";
    EXPECT_FALSE(wide.secure);
    EXPECT_FALSE(wide.expires_unix_us.has_value()) << "without an expiry: a session cookie";

    EXPECT_EQ((*read)[2].name, "empty") << "an empty value that is not encrypted is a value";
    EXPECT_EQ((*read)[2].path, "/a");
}

TEST_F(CookieDatabase, SaysWhyItCannotRead) {
    struct Case {
        const char* what;
        std::vector<std::string> statements;
        const char* library;
        const char* error_part;
    };
    // Each case pairs a library to load with a fragment of the expected error. The first two fail
    // on loading; the last two load the real library and fail on the query.
    const Case cases[] = {
        {"no SQLite",
         {SCHEMA},
         "libtolvek-no-such-sqlite.so.0",
         "SQLite cannot be loaded (Debian package libsqlite3-0): libtolvek-no-such-sqlite.so.0"},
        {"a library without SQLite's calls",
         {SCHEMA},
         "libc.so.6",
         "SQLite cannot be loaded (Debian package libsqlite3-0): a function is missing from "
         "libc.so.6"},
        {"no cookie table",
         {"CREATE TABLE meta (key TEXT)"},
         "libsqlite3.so.0",
         "no such table: cookies"},
        {"a table of another shape",
         {"CREATE TABLE cookies (name TEXT)"},
         "libsqlite3.so.0",
         "no such column"},
    };
    for (const auto& c : cases) {
        // Removed first, since make adds to whatever file is there.
        fs::remove(path);
        make(c.statements);
        auto read = read_cookie_database(path, c.library);
        ASSERT_FALSE(read.ok()) << c.what;
        EXPECT_NE(read.error().find(c.error_part), std::string::npos)
            << c.what << ": " << read.error();
    }

    fs::remove(path);
    // A text file long enough to hold a header is refused with SQLite's own message.
    std::ofstream(path) << "not a database, but long enough to be read as a header of one\n";
    auto read = read_cookie_database(path);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error(), "file is not a database");
}

TEST_F(CookieDatabase, TheMirrorStartsFromTheFileWhenThereIsOne) {
    CookieMirror mirror;
    // load_database gives nothing on success and a message on failure; a missing file counts as
    // success with no cookies.
    EXPECT_EQ(mirror.load_database(path), std::nullopt) << "no file yet: nothing to read";
    EXPECT_TRUE(mirror.cookies_for(*parse_url("https://app.example.com/")).empty());

    make({SCHEMA,
          "INSERT INTO cookies VALUES (11644473605000000, 'app.example.com', '', 'tolvek_session', "
          "'abc123', x'', '/', 0, 1, 0)"});
    EXPECT_EQ(mirror.load_database(path), std::nullopt);
    auto sent = mirror.cookies_for(*parse_url("https://app.example.com/"));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].name, "tolvek_session");
    EXPECT_EQ(sent[0].value, "abc123");

    // An unloadable library is reported even though the file now exists and has been read before.
    EXPECT_NE(mirror.load_database(path, "libtolvek-no-such-sqlite.so.0"), std::nullopt);
}

}  // namespace
}  // namespace tolvek::desktop
