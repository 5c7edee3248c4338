#include "app_url_from_environment.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace tolvek {
namespace {

constexpr std::string_view PREFIX = "http://127.0.0.1:";
// The longest address of the form, with a five-digit port.
constexpr std::size_t LONGEST = PREFIX.size() + 5 + 1;

bool is_port(std::string_view digits) {
    if (digits.empty() || digits.size() > 5 || digits.front() == '0') return false;
    unsigned value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value <= 65535;
}

}  // namespace

std::string_view choose_e2e_app_url(const char* given, std::string_view built) {
    if (given == nullptr) return built;
    // Bounded before it is looked at: the variable comes from outside.
    const std::string_view text(given, ::strnlen(given, LONGEST + 1));
    if (text.size() > LONGEST || !text.starts_with(PREFIX) || !text.ends_with('/')) return built;
    if (!is_port(text.substr(PREFIX.size(), text.size() - PREFIX.size() - 1))) return built;
    return text;
}

std::string_view e2e_app_url_from_environment(std::string_view built) {
    // Never destroyed: the settings' view of it lives as long as the process.
    static const std::string* const chosen = [built] {
        const char* given = std::getenv("TOLVEK_E2E_APP_URL");
        const std::string_view url = choose_e2e_app_url(given, built);
        if (given != nullptr && url.data() != given) {
            std::fputs(
                "TOLVEK_E2E_APP_URL is not of the form http://127.0.0.1:<port>/; "
                "the build's address stays\n",
                stderr);
        }
        return new std::string(url);
    }();
    return *chosen;
}

}  // namespace tolvek
