// The test platform's application of a context, and what it reads back.

#include <utility>

#include "fake/fake_platform.h"

namespace tolvek::fake {

// Builds a handle on the shared context, copying its app address and window icon into the app's
// own state; with a main window asked for, that window starts on the app address, if there is one.
AppHandle make_app_with(std::shared_ptr<const ShellContext> context, const AppOptions& options) {
    AppHandle app;
    app.impl = std::make_shared<AppHandle::Impl>();
    app.impl->context = std::move(context);
    app.impl->app_url = app.impl->context->app_url;
    app.impl->window_icon = app.impl->context->default_window_icon;
    app.impl->data_dir = options.data_dir;
    app.impl->log_dir = options.log_dir;
    if (options.with_main_window) {
        auto main = add_window(app, "main");
        if (app.impl->app_url) main->url = *app.impl->app_url;
    }
    return app;
}

}  // namespace tolvek::fake

namespace tolvek {

// Reads from the shared context, so every app built on one context reports the same package info.
const PackageInfo& get_package_info(const AppHandle& app) {
    return app.impl->context->package_info;
}

}  // namespace tolvek
