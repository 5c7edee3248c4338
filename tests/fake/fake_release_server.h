#pragma once

// Test support for the self-update: a loopback release server (cpp-httplib)
// that serves an update manifest and installer files, minisign key pairs and
// signatures made by the real minisign program at run time (no secret key is
// kept beyond the test), the application's updater block pointed at the
// server, and a reader of the log lines written since a point.
//
// Header-only: a test that includes it links cpp-httplib.

#include <fcntl.h>
#include <httplib.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "config/build_bundle_plugins.h"
#include "fake/fake_platform.h"
#include "fake/test_support.h"
#include "platform/semver.h"
#include "platform/updater.h"
#include "shell/log_file.h"

extern char** environ;

namespace tolvek::fake {

// ---- Files and programs -----------------------------------------------------------

class TempDir {
public:
    explicit TempDir(const std::string& prefix = "tolvek-update-test",
                     const std::string& parent = "/tmp") {
        std::string pattern = parent + "/" + prefix + "-XXXXXX";
        if (::mkdtemp(pattern.data())) path_ = pattern;
    }
    ~TempDir() {
        if (!path_.empty()) std::filesystem::remove_all(path_);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

inline std::string read_whole_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_whole_file(const std::string& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Runs a program directly (no shell) with its input and output on /dev/null;
// its exit status, or -1.
inline int run_quietly(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

inline std::string encode_base64(std::string_view bytes) {
    static constexpr char ALPHABET[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const std::uint32_t n = static_cast<std::uint8_t>(bytes[i]) << 16 |
                                static_cast<std::uint8_t>(bytes[i + 1]) << 8 |
                                static_cast<std::uint8_t>(bytes[i + 2]);
        out += ALPHABET[n >> 18];
        out += ALPHABET[(n >> 12) & 63];
        out += ALPHABET[(n >> 6) & 63];
        out += ALPHABET[n & 63];
    }
    if (i + 1 == bytes.size()) {
        const std::uint32_t n = static_cast<std::uint8_t>(bytes[i]) << 16;
        out += ALPHABET[n >> 18];
        out += ALPHABET[(n >> 12) & 63];
        out += "==";
    } else if (i + 2 == bytes.size()) {
        const std::uint32_t n = static_cast<std::uint8_t>(bytes[i]) << 16 |
                                static_cast<std::uint8_t>(bytes[i + 1]) << 8;
        out += ALPHABET[n >> 18];
        out += ALPHABET[(n >> 12) & 63];
        out += ALPHABET[(n >> 6) & 63];
        out += '=';
    }
    return out;
}

inline std::string decode_base64_for_test(std::string_view text) {
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    std::string out;
    std::uint32_t bits = 0;
    int count = 0;
    for (char c : text) {
        const int v = value(c);
        if (v < 0) continue;
        bits = bits << 6 | static_cast<std::uint32_t>(v);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out += static_cast<char>((bits >> count) & 0xff);
        }
    }
    return out;
}

// ---- minisign ----------------------------------------------------------------------

// A key pair of the minisign program, unencrypted. The secret key stays in
// memory and is on disk only while minisign signs with it. A key that lives
// as long as the program keeps its folder in the program's own.
class MinisignKey {
public:
    explicit MinisignKey(const std::string& parent = "/tmp") : dir_("tolvek-minisign", parent) {
        if (dir_.path().empty()) return;
        const std::string secret = dir_.file("key.sec");
        ok_ = run_quietly({"minisign", "-G", "-W", "-p", dir_.file("key.pub"), "-s", secret}) == 0;
        secret_ = read_whole_file(secret);
        std::filesystem::remove(secret);
        ok_ = ok_ && !secret_.empty();
    }

    bool ok() const { return ok_; }
    // Its folder, for a child process that ends without destructors.
    const std::string& folder() const { return dir_.path(); }
    // The configuration's form: Base64 of the whole two-line public-key file.
    std::string public_key_base64() const { return encode_base64(public_key_file()); }
    std::string public_key_file() const { return read_whole_file(dir_.file("key.pub")); }

    // The signature file of the bytes; pre-hashed unless legacy.
    std::string sign_file(std::string_view bytes, const std::string& trusted_comment,
                          bool legacy = false) const {
        const std::string secret = dir_.file("key.sec");
        const std::string data = dir_.file("data");
        const std::string signature = dir_.file("data.minisig");
        write_whole_file(data, bytes);
        std::filesystem::remove(signature);
        {
            const int fd = ::open(secret.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (fd < 0) return "";
            const bool written =
                ::write(fd, secret_.data(), secret_.size()) == static_cast<ssize_t>(secret_.size());
            ::close(fd);
            if (!written) return "";
        }
        std::vector<std::string> args = {"minisign", "-S"};
        if (legacy) args.emplace_back("-l");
        args.insert(args.end(), {"-s", secret, "-m", data, "-x", signature, "-t", trusted_comment});
        const int status = run_quietly(args);
        std::filesystem::remove(secret);
        return status == 0 ? read_whole_file(signature) : "";
    }
    // As the manifest carries it: Base64 of the whole signature file.
    std::string sign(std::string_view bytes, const std::string& trusted_comment = "tolvek test",
                     bool legacy = false) const {
        return encode_base64(sign_file(bytes, trusted_comment, legacy));
    }

private:
    TempDir dir_;
    std::string secret_;
    bool ok_ = false;
};

// The per-user install that the installer makes, with this test program as its
// copy in use: XDG_DATA_HOME points at a folder holding tolvek-desktop/current
// -> "<version>", whose bin/tolvek names this program. Restores XDG_DATA_HOME.
class PerUserInstall {
public:
    PerUserInstall() : data_home_("tolvek-data-home") {
        const char* old = std::getenv("XDG_DATA_HOME");
        if (old) old_ = old;
        const std::string prefix = data_home_.file("tolvek-desktop");
        std::filesystem::create_directories(prefix + "/0.2.14/bin");
        std::filesystem::create_symlink(std::filesystem::read_symlink("/proc/self/exe"),
                                        prefix + "/0.2.14/bin/tolvek");
        std::filesystem::create_directory_symlink("0.2.14", prefix + "/current");
        ::setenv("XDG_DATA_HOME", data_home_.path().c_str(), 1);
    }
    ~PerUserInstall() {
        if (old_) {
            ::setenv("XDG_DATA_HOME", old_->c_str(), 1);
        } else {
            ::unsetenv("XDG_DATA_HOME");
        }
    }
    PerUserInstall(const PerUserInstall&) = delete;
    PerUserInstall& operator=(const PerUserInstall&) = delete;

    std::string prefix() const { return data_home_.file("tolvek-desktop"); }

private:
    TempDir data_home_;
    std::optional<std::string> old_;
};

// Installers run as real processes, so a wait for them gets longer than the default.
inline constexpr std::chrono::seconds INSTALLER_WAIT{20};

// The folder of the whole update test program, removed once every test has run.
inline const std::string& update_test_dir() { return program_temp_dir("tolvek-update-test"); }

// The key that signs the releases of the whole test program (minisign makes it once).
inline const MinisignKey& release_key() {
    static const MinisignKey key(update_test_dir());
    return key;
}

// ---- The release server ---------------------------------------------------------

enum class Delivery {
    whole,      // with its Content-Length
    truncated,  // announces the whole length, then stops halfway
    chunked,    // no Content-Length
    endless,    // no Content-Length, and bytes until the client gives up
};

class ReleaseServer {
public:
    ReleaseServer() {
        server_.Get(R"(/downloads/.*)",
                    [this](const httplib::Request& request, httplib::Response& response) {
                        serve(request, response);
                    });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~ReleaseServer() {
        server_.stop();
        if (thread_.joinable()) thread_.join();
    }
    ReleaseServer(const ReleaseServer&) = delete;
    ReleaseServer& operator=(const ReleaseServer&) = delete;

    // "http://127.0.0.1:<port>/": the manifest is at "downloads/latest.json".
    std::string root() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
    std::string url(const std::string& path) const { return root() + path; }

    void set_manifest(std::string text, int status = 200) {
        std::lock_guard lock(mutex_);
        manifest_ = std::move(text);
        manifest_status_ = status;
    }
    // path: "downloads/<name>".
    void set_file(const std::string& path, std::string bytes, Delivery delivery = Delivery::whole) {
        std::lock_guard lock(mutex_);
        files_["/" + path] = File{std::move(bytes), delivery};
    }
    std::size_t requests_to(const std::string& path) const {
        std::lock_guard lock(mutex_);
        auto found = requests_.find("/" + path);
        return found == requests_.end() ? 0 : found->second.size();
    }
    // The headers of the latest request to the path.
    httplib::Headers last_headers(const std::string& path) const {
        std::lock_guard lock(mutex_);
        auto found = requests_.find("/" + path);
        return found == requests_.end() || found->second.empty() ? httplib::Headers{}
                                                                 : found->second.back();
    }

private:
    struct File {
        std::string bytes;
        Delivery delivery = Delivery::whole;
    };

    void serve(const httplib::Request& request, httplib::Response& response) {
        std::lock_guard lock(mutex_);
        requests_[request.path].push_back(request.headers);
        if (request.path == "/downloads/latest.json") {
            response.status = manifest_status_;
            response.set_content(manifest_, "application/json");
            return;
        }
        auto found = files_.find(request.path);
        if (found == files_.end()) {
            response.status = 404;
            return;
        }
        auto bytes = std::make_shared<std::string>(found->second.bytes);
        switch (found->second.delivery) {
            case Delivery::whole:
                response.set_content(*bytes, "application/octet-stream");
                break;
            case Delivery::truncated:
                response.set_content_provider(
                    bytes->size(), "application/octet-stream",
                    [bytes](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                        if (offset == 0) sink.write(bytes->data(), bytes->size() / 2);
                        return offset == 0;  // then the connection breaks off
                    });
                break;
            case Delivery::chunked:
                response.set_chunked_content_provider(
                    "application/octet-stream",
                    [bytes](std::size_t offset, httplib::DataSink& sink) {
                        const std::size_t piece =
                            std::min<std::size_t>(4096, bytes->size() - offset);
                        if (piece > 0) sink.write(bytes->data() + offset, piece);
                        if (offset + piece >= bytes->size()) sink.done();
                        return true;
                    });
                break;
            case Delivery::endless:
                response.set_chunked_content_provider(
                    "application/octet-stream", [](std::size_t, httplib::DataSink& sink) {
                        static const std::string piece(1 << 16, 'x');
                        return sink.is_writable() && sink.write(piece.data(), piece.size());
                    });
                break;
        }
    }

    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    mutable std::mutex mutex_;
    std::string manifest_ = "{}";
    int manifest_status_ = 200;
    std::map<std::string, File> files_;
    std::map<std::string, std::vector<httplib::Headers>> requests_;
};

// A manifest offering one release for this machine (linux-x86_64) under url.
inline std::string release_manifest(const std::string& version, const std::string& url,
                                    const std::string& signature) {
    return R"({"version":")" + version +
           R"(","notes":"Fixes.","pub_date":"2025-03-01T10:00:00Z",)" +
           R"("platforms":{"windows-x86_64":{"url":"https://example.invalid/x.exe",)" +
           R"("signature":"c2ln"},"linux-x86_64":{"url":")" + url + R"(","signature":")" +
           signature + R"("}}})";
}

// Points the application's updater block at the server's manifest, with the
// key and the running version, and starts the updater plugin with it, as
// run_app would. The plugin starts once per application: a later call
// changes only the running version.
inline void use_release_settings(const AppHandle& app, const ReleaseServer& server,
                                 const std::string& pubkey_base64,
                                 const std::string& running_version = "0.2.14") {
    edit_context(app, [&](ShellContext& context) {
        context.plugins["updater"] = make_updater_config(server.root(), pubkey_base64);
        if (auto version = parse_semantic_version(running_version)) {
            context.package_info.version = *version;
        }
    });
    // A block made by make_updater_config always reads.
    (void)start_updater_plugin(app);
}

// ---- The log --------------------------------------------------------------------

// The log file is the process's one: prepared once, in the program's folder.
inline const std::string& update_test_log_dir() { return update_test_dir(); }

inline void prepare_update_test_log() {
    static const bool prepared = [] {
        AppOptions options;
        options.with_main_window = false;
        options.log_dir = update_test_log_dir();
        init_log_file(make_app(options));
        return true;
    }();
    (void)prepared;
}

// The messages of the lines written since it was made (stamps taken off).
class LogTail {
public:
    LogTail() {
        prepare_update_test_log();
        start_ = read_all().size();
    }
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        std::istringstream in(read_all().substr(start_));
        for (std::string line; std::getline(in, line);) {
            const auto space = line.find(' ');
            out.push_back(space == std::string::npos ? line : line.substr(space + 1));
        }
        return out;
    }
    // Waits until a line holds the text; real time.
    bool wait_for(const std::string& text,
                  std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            for (const auto& line : lines()) {
                if (line.find(text) != std::string::npos) return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

private:
    static std::string read_all() {
        const std::string* path = log_file_path();
        return path ? read_whole_file(*path) : std::string();
    }
    std::size_t start_ = 0;
};

}  // namespace tolvek::fake
