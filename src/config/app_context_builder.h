#pragma once

// The context builder's inputs that have to parse, apart from the constants
// they come from, so that a test can hand in values that do not.

#include <string_view>

#include "config/app_context.h"

namespace tolvek {

struct BuiltInValues {
    std::string_view product_name;
    std::string_view version;
    std::string_view identifier;
    std::string_view app_url;
    std::string_view update_pubkey;
};

// The program's own values, the build settings among them.
BuiltInValues built_in_values();

AppContext build_app_context_from(const BuiltInValues& values, EmbeddedAssets assets);

}  // namespace tolvek
