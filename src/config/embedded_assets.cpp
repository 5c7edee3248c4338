/*
 * Answers the framework's asset questions from three maps the object holds: file bytes by path,
 * hashes for every page, and hashes per page. The spans and views it hands out point into those
 * maps, so they stay valid only while the object lives unchanged.
 */
#include "config/embedded_assets.h"

namespace tolvek {

// Nothing to prepare: the tables are compiled in.
void EmbeddedAssets::setup() {}

std::optional<std::span<const std::uint8_t>> EmbeddedAssets::get(std::string_view path) const {
    const auto found = files_.find(path);
    if (found == files_.end()) return std::nullopt;
    return std::span<const std::uint8_t>(found->second);
}

std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> EmbeddedAssets::iter()
    const {
    std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> entries;
    for (const auto& [path, bytes] : files_) {
        entries.emplace_back(path, std::span<const std::uint8_t>(bytes));
    }
    return entries;
}

std::vector<std::string_view> EmbeddedAssets::csp_hashes(std::string_view html_path) const {
    // The shared hashes come first; an unknown path gets only those.
    std::vector<std::string_view> hashes(global_hashes_.begin(), global_hashes_.end());
    const auto page = html_hashes_.find(html_path);
    if (page != html_hashes_.end())
        hashes.insert(hashes.end(), page->second.begin(), page->second.end());
    return hashes;
}

}  // namespace tolvek
