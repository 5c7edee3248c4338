/*
 * Answers the toast notifier calls from process-wide settings that tests set beforehand, all under
 * one mutex. create_toast_notifier logs each requested application id first. It then either fails
 * with the configured HRESULT or returns a notifier holding that id. read_toast_setting likewise
 * fails with its own configured HRESULT or returns the configured setting. The two error settings
 * are independent, so a test can make creation succeed and the later read fail.
 */
#include "fake/fake_toast.h"

#include <mutex>
#include <utility>

#include "platform/winapi.h"

namespace tolvek::fake {

namespace {

struct ToastState {
    std::mutex mutex;
    std::int32_t setting = 0;
    std::optional<std::int32_t> notifier_error;
    std::optional<std::int32_t> setting_error;
    std::vector<std::string> requests;
};

// Leaked: background threads of earlier tests may still read it at exit.
ToastState& toast_state() {
    static auto* state = new ToastState;
    return *state;
}

}  // namespace

void set_toast_setting(std::int32_t setting) {
    std::lock_guard lock(toast_state().mutex);
    toast_state().setting = setting;
}

void set_notifier_error(std::optional<std::int32_t> hresult) {
    std::lock_guard lock(toast_state().mutex);
    toast_state().notifier_error = hresult;
}

void set_toast_setting_error(std::optional<std::int32_t> hresult) {
    std::lock_guard lock(toast_state().mutex);
    toast_state().setting_error = hresult;
}

void reset_toast_notifier() {
    std::lock_guard lock(toast_state().mutex);
    toast_state().setting = 0;
    toast_state().notifier_error.reset();
    toast_state().setting_error.reset();
    toast_state().requests.clear();
}

std::vector<std::string> toast_notifier_requests() {
    std::lock_guard lock(toast_state().mutex);
    return toast_state().requests;
}

}  // namespace tolvek::fake

namespace tolvek::winapi {

struct ToastNotifier::Impl {
    std::string app_id;
};

Result<ToastNotifier, HResultError> create_toast_notifier(std::string_view app_id) {
    auto& state = fake::toast_state();
    std::lock_guard lock(state.mutex);
    // Logged before the error check, so failed attempts also appear in toast_notifier_requests.
    state.requests.emplace_back(app_id);
    if (state.notifier_error) return fail(HResultError{*state.notifier_error});
    ToastNotifier notifier;
    notifier.impl = std::make_shared<ToastNotifier::Impl>(ToastNotifier::Impl{std::string(app_id)});
    return notifier;
}

// The notifier is ignored: every notifier reads the same process-wide setting.
Result<std::int32_t, HResultError> read_toast_setting(const ToastNotifier&) {
    auto& state = fake::toast_state();
    std::lock_guard lock(state.mutex);
    if (state.setting_error) return fail(HResultError{*state.setting_error});
    return state.setting;
}

}  // namespace tolvek::winapi
