// The autostart switch: the XDG autostart entry
// $XDG_CONFIG_HOME/autostart/<identifier>.desktop, which desktop sessions
// start at log-in with the program's path and the registered arguments.

#include "platform/autostart.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/desktop/app_folders.h"
#include "platform/desktop/app_state.h"
#include "platform/desktop/desktop_entry.h"
#include "platform/portable/system_internal.h"
#include "platform/system.h"

namespace tolvek {

namespace {

// An entry file larger than 64 KiB is not read, and is_autostart_enabled reports an error for it.
constexpr std::size_t MAX_ENTRY_SIZE = 64 * 1024;

struct EntryPlace {
    std::string folder;
    std::string path;
};

Result<EntryPlace, AutostartError> entry_place(const AppHandle& app) {
    // autostart_args is set only by init_autostart, so every call fails when that plugin was not
    // registered; an empty argument list still counts as registered.
    if (!app.impl || !app.impl->autostart_args) {
        return fail(AutostartError{"the autostart switch is not registered"});
    }
    auto config = desktop::config_home();
    if (!config) return fail(AutostartError{config.error().message});
    const std::string& identifier = desktop::app_identifier(app);
    // The identifier becomes a file name, so it is checked before it is joined into the path.
    if (!desktop::is_safe_folder_name(identifier)) {
        return fail(AutostartError{"the identifier cannot name an autostart entry"});
    }
    std::string folder = *config + "/autostart";
    return EntryPlace{folder, folder + "/" + identifier + ".desktop"};
}

AutostartError os_error(const std::string& what, int code) {
    return AutostartError{what + ": " + format_os_error(code)};
}

// Written beside the entry and renamed over it, so a reader never sees half
// an entry and a failure leaves the old one.
Result<void, AutostartError> write_atomically(const EntryPlace& place, const std::string& text) {
    std::string temp = place.path + ".XXXXXX";
    // mkostemp replaces the XXXXXX with unique characters, creates the file exclusively and
    // changes temp in place to the name it made.
    int fd = ::mkostemp(temp.data(), O_CLOEXEC);  // mode 0600
    if (fd < 0) return fail(os_error(place.folder, errno));
    // Any failure after the file exists closes it and removes it, so no temporary file is left in
    // the autostart folder.
    auto give_up = [&](int code) {
        ::close(fd);
        ::unlink(temp.c_str());
        return fail(os_error(temp, code));
    };
    if (int error = posix::write_all(fd, text); error != 0) return give_up(error);
    // Data is flushed before the rename, so the name never points to a file whose contents did not
    // reach the disk.
    if (::fsync(fd) != 0) return give_up(errno);
    if (::close(fd) != 0) {
        int code = errno;
        ::unlink(temp.c_str());
        return fail(os_error(temp, code));
    }
    // rename replaces any old entry in one step; on failure the old entry stays as it was.
    if (::rename(temp.c_str(), place.path.c_str()) != 0) {
        int code = errno;
        ::unlink(temp.c_str());
        return fail(os_error(place.path, code));
    }
    // Flushing the folder makes the rename itself durable; a failure here is ignored, as the entry
    // is already in place.
    int folder = ::open(place.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
        ::fsync(folder);
        ::close(folder);
    }
    return {};
}

}  // namespace

Plugin init_autostart(std::vector<std::string> extra_args) {
    auto impl = std::make_shared<Plugin::Impl>();
    impl->name = "autostart";
    impl->autostart_args = std::move(extra_args);
    return Plugin{impl};
}

Result<bool, AutostartError> is_autostart_enabled(const AppHandle& app) {
    auto place = entry_place(app);
    if (!place) return fail(place.error());
    auto text = read_file_to_string(place->path, MAX_ENTRY_SIZE);
    if (!text) {
        // A missing entry means autostart is off and is not an error.
        if (text.error().code == ENOENT) return false;
        return fail(AutostartError{place->path + ": " + format_io_error(text.error())});
    }
    return desktop::autostart_entry_enabled(*text);
}

Result<void, AutostartError> enable_autostart(const AppHandle& app) {
    auto place = entry_place(app);
    if (!place) return fail(place.error());
    auto program = get_current_exe_path();
    if (!program) {
        return fail(AutostartError{"the program's path: " + format_io_error(program.error())});
    }
    // The installed icon carries the identifier's name, as the launcher does.
    const std::string entry =
        desktop::make_autostart_entry(desktop::app_display_name(app), desktop::app_identifier(app),
                                      *program, *app.impl->autostart_args);
    // Creates the autostart folder and any missing parents before the temporary file is made in
    // it.
    auto folder = create_dir_all(place->folder);
    if (!folder) {
        return fail(AutostartError{place->folder + ": " + format_io_error(folder.error())});
    }
    return write_atomically(*place, entry);
}

Result<void, AutostartError> disable_autostart(const AppHandle& app) {
    auto place = entry_place(app);
    if (!place) return fail(place.error());
    // An entry that is already gone counts as success, so disabling twice does not fail.
    if (::unlink(place->path.c_str()) != 0 && errno != ENOENT) {
        return fail(os_error(place->path, errno));
    }
    return {};
}

std::string format_autostart_error(const AutostartError& error) { return error.message; }

}  // namespace tolvek
