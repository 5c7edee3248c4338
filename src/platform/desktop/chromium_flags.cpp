/*
 * Merges host-resolver rules into a Chromium flags string. It finds the last standalone
 * --host-resolver-rules= switch, then either appends a new quoted switch or joins the rules onto
 * that switch's value with a comma and quotes the result.
 */
#include "platform/desktop/chromium_flags.h"

namespace tolvek::desktop {

namespace {

constexpr std::string_view SWITCH = "--host-resolver-rules=";

std::string quoted(std::string_view value) { return "\"" + std::string(value) + "\""; }

}  // namespace

std::string with_host_resolver_rules(std::string_view flags, std::string_view rules) {
    std::string out(flags);
    std::size_t at = std::string::npos;
    // The search restarts one past each match, so `at` ends at the last match that starts the text
    // or follows a space or tab; a match inside another word is passed over.
    for (std::size_t from = 0; (from = out.find(SWITCH, from)) != std::string::npos; ++from) {
        // A whole switch: at the start or after a space.
        if (from == 0 || out[from - 1] == ' ' || out[from - 1] == '\t') at = from;
    }
    if (at == std::string::npos) {
        // A separating space is added only when the text is not empty and does not already end in
        // one: empty flags and rules R give --host-resolver-rules="R".
        if (!out.empty() && out.back() != ' ') out += ' ';
        return out + std::string(SWITCH) + quoted(rules);
    }
    const std::size_t value_start = at + SWITCH.size();
    std::size_t value_end;
    std::string value;
    // A quoted value runs to its closing quote, or to the end of the text if none follows; an
    // unquoted value ends at the next space or tab.
    if (value_start < out.size() && out[value_start] == '"') {
        std::size_t close = out.find('"', value_start + 1);
        value_end = close == std::string::npos ? out.size() : close + 1;
        value = out.substr(value_start + 1,
                           (close == std::string::npos ? out.size() : close) - value_start - 1);
    } else {
        std::size_t space = out.find_first_of(" \t", value_start);
        value_end = space == std::string::npos ? out.size() : space;
        value = out.substr(value_start, value_end - value_start);
    }
    // --host-resolver-rules="MAP a b" with rules MAP c d becomes --host-resolver-rules="MAP a
    // b,MAP c d"; an empty old value gives just the new rules.
    std::string merged = value.empty() ? std::string(rules) : value + "," + std::string(rules);
    return out.substr(0, value_start) + quoted(merged) + out.substr(value_end);
}

}  // namespace tolvek::desktop
