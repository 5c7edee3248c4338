#include "shell/navigation_guard.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>

#include "config/build_settings.h"
#include "platform/winapi.h"
#include "shell/failure_counter.h"
#include "shell/fatal.h"
#include "shell/log_file.h"
#include "shell/main_thread_place.h"
#include "shell/title_bar_theme.h"
#include "shell/toasts.h"

namespace tolvek {

namespace {

constexpr std::string_view THEME_SIGNAL_PATH = "/__shell/theme";
// The custom scheme whose local host the web view serves (the offline page).
constexpr std::string_view CUSTOM_SCHEME = "tolvek";
constexpr std::string_view FAILURE_JOB_NAME = "the outside-link toast";

bool is_web_scheme(std::string_view scheme) { return scheme == "http" || scheme == "https"; }

std::string app_url_text(const AppHandle& app) {
    const std::optional<Url> app_url = get_configured_app_url(app);
    return app_url ? serialize_url(*app_url) : std::string();
}

}  // namespace

bool on_navigation(const WebviewWindow& webview, const Url& url) {
    MainThreadPlaceGuard place(MainThreadPlace::Navigation);
    const AppHandle app = window_app_handle(webview);
    const std::string app_text = app_url_text(app);

    // The signal first: on any other origin the path is an address like any other.
    if (get_url_path(url) == THEME_SIGNAL_PATH && same_origin(url, app_text)) {
        wake_theme_thread();
        return false;
    }
    if (link_allowed(url, app_text)) return true;
    start_outside_link_open(app, serialize_url(url));
    return false;
}

bool link_allowed(const Url& url, std::string_view app_url_text) {
    const std::string scheme = get_url_scheme(url);
    // about:, data:, blob: and the like stay with the web view; this also
    // keeps everything but http and https away from the outside opener.
    if (!is_web_scheme(scheme)) return true;
    const std::optional<std::string> host = get_url_host(url);
    // Every spelling that the web view serves as the local host.
    if (host && is_local_host_of(*host, CUSTOM_SCHEME)) return true;
    if (same_origin(url, app_url_text)) return true;
    return scheme == "https" && host &&
           std::find(BUILD_SIGN_IN_HOSTS.begin(), BUILD_SIGN_IN_HOSTS.end(), *host) !=
               BUILD_SIGN_IN_HOSTS.end();
}

bool same_origin(const Url& url, std::string_view text) {
    auto parsed = parse_url(text);
    // With no usable address of the application, every address is its own.
    if (!parsed) return true;
    const Url& other = *parsed;
    // Hosts as the URL library writes them, and ports with the scheme's
    // default filled in, so that "https://x:443/" is "https://x/".
    return get_url_scheme(url) == get_url_scheme(other) &&
           get_url_host(url) == get_url_host(other) &&
           get_url_port_or_default(url) == get_url_port_or_default(other);
}

void start_outside_link_open(const AppHandle& app, std::string_view url_text) {
    spawn_or_die("outside_link",
                 [app = clone_app_handle(app), text = std::string(url_text)]() mutable {
                     outside_link_thread(std::move(app), std::move(text));
                 });
}

void outside_link_thread(AppHandle app, std::string url_text) {
    // The opener expects a single-threaded apartment; a thread that already
    // has another goes on all the same.
    (void)winapi::CoInitializeEx(winapi::COINIT_APARTMENTTHREADED | winapi::COINIT_DISABLE_OLE1DDE);
    if (open_outside_link(url_text)) return;
    log_line("outside: " + address_for_log(url_text) + " — Windows refused to open it");
    outside_link_failure_job(clone_app_handle(app), FAILURE_JOB_NAME, std::move(app));
}

bool open_outside_link(std::string_view url_text) {
    // Only http and https addresses come here (everything else stays in the
    // web view), and their serialisation starts with the scheme, so the
    // opener never takes the address for an option.
    const std::intptr_t result = winapi::ShellExecuteW("open", url_text, winapi::SW_SHOWNORMAL);
    return result > 32;
}

void outside_link_failure_job(AppHandle report_app, std::string_view job_name, AppHandle app) {
    run_guarded_job(std::move(report_app), job_name, std::move(app), [](const AppHandle& app) {
        toast_and_report(app, "The link did not open",
                         "Windows could not open it. Copy the address into your browser.",
                         "outside-failed");
    });
}

}  // namespace tolvek
