// Operating-system errors and their texts.

#include "platform/system.h"

#include <cstring>
#include <string>

#include "platform/portable/system_internal.h"

namespace tolvek {

namespace {

// strerror_r comes in a GNU form (returns the text) and an XSI form (fills
// the buffer); these pick the text from either.
[[maybe_unused]] const char* strerror_text(int result, const char* buffer) {
    return result == 0 ? buffer : "Unknown error";
}
[[maybe_unused]] const char* strerror_text(const char* result, const char*) { return result; }

}  // namespace

std::string format_io_error(const IoError& error) {
    return error.message.empty() ? format_os_error(error.code) : error.message;
}

int get_last_os_error() { return errno; }

std::string format_os_error(int code) {
    char buffer[256] = {};
    std::string text = strerror_text(::strerror_r(code, buffer, sizeof buffer), buffer);
    return text + " (os error " + std::to_string(code) + ")";
}

namespace posix {

IoError os_error(int code) { return IoError{code, format_os_error(code)}; }
IoError last_os_error() { return os_error(errno); }

}  // namespace posix

}  // namespace tolvek
