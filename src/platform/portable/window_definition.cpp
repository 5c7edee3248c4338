/*
 * Picks a window's start address: a given URL unchanged, "index.html" as the frontend address
 * itself, any other path parsed with the frontend address as base.
 */
#include "platform/window_definition.h"

namespace tolvek {

Result<Url, UrlError> resolve_start_page(const WebviewUrl& url, const Url& frontend_url) {
    if (const Url* address = std::get_if<Url>(&url)) return *address;
    const std::string& path = std::get<AppRelativePath>(url).path;
    if (path == "index.html") return frontend_url;
    return parse_url(path, &frontend_url);
}

}  // namespace tolvek
