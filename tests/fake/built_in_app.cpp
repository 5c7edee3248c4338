// The test platform's applications with the program's built-in
// configuration, which the core builds.

#include "config/app_context.h"
#include "fake/fake_platform.h"

namespace tolvek::fake {

namespace {

std::shared_ptr<const ShellContext> built_in_context() {
    static auto* context = new std::shared_ptr<const ShellContext>(
        std::make_shared<ShellContext>(make_shell_context(build_app_context(EmbeddedAssets{}))));
    return *context;
}

}  // namespace

AppHandle make_app(const AppOptions& options) { return make_app_with(built_in_context(), options); }

}  // namespace tolvek::fake
