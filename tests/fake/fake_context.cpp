#include <cstdlib>

#include "config/app_context.h"
#include "fake/fake_platform.h"

namespace tolvek::fake {

namespace {

std::shared_ptr<const AppContext> built_in_context() {
    static auto* context = new std::shared_ptr<const AppContext>(
        std::make_shared<AppContext>(build_app_context(EmbeddedAssets{})));
    return *context;
}

}  // namespace

AppHandle make_app(const AppOptions& options) {
    AppHandle app;
    app.impl = std::make_shared<AppHandle::Impl>();
    app.impl->context = built_in_context();
    app.impl->app_url = configured_app_url(app.impl->context->config.build);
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

const PackageInfo& get_package_info(const AppHandle& app) {
    return app.impl->context->package_info;
}

}  // namespace tolvek
