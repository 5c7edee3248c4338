#pragma once

// The toast notifier of the test platform. Its calls take no application
// handle, so its state is process-wide: a test sets it before the code under
// test reads it, and resets it afterwards.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tolvek::fake {

// The notifier's setting (0 enabled ... 4 off by manifest, or any other value).
void set_toast_setting(std::int32_t setting);
// An HRESULT that create_toast_notifier fails with; nothing: it succeeds.
void set_notifier_error(std::optional<std::int32_t> hresult);
// An HRESULT that read_toast_setting fails with; nothing: it succeeds.
void set_toast_setting_error(std::optional<std::int32_t> hresult);
// Enabled, no errors, no notifiers asked for.
void reset_toast_notifier();
// The application identifiers that notifiers were asked for, in order.
std::vector<std::string> toast_notifier_requests();

}  // namespace tolvek::fake
