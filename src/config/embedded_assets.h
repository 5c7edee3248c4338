#pragma once

// The pages compiled into the program. This program loads its pages from the
// web application, so the set that run() hands in is empty; the framework
// still asks it for every application-relative path.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvek {

// The set as the framework uses it.
class Assets {
public:
    virtual ~Assets() = default;
    virtual void setup() = 0;
    virtual std::optional<std::span<const std::uint8_t>> get(std::string_view path) const = 0;
    virtual std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> iter()
        const = 0;
    // The content-security hashes for the page at html_path: those of every
    // page, then the page's own.
    virtual std::vector<std::string_view> csp_hashes(std::string_view html_path) const = 0;
};

class EmbeddedAssets final : public Assets {
public:
    using Files = std::map<std::string, std::vector<std::uint8_t>, std::less<>>;
    using PageHashes = std::map<std::string, std::vector<std::string>, std::less<>>;

    EmbeddedAssets() = default;
    EmbeddedAssets(Files files, std::vector<std::string> global_hashes, PageHashes html_hashes)
        : files_(std::move(files)),
          global_hashes_(std::move(global_hashes)),
          html_hashes_(std::move(html_hashes)) {}

    void setup() override;
    std::optional<std::span<const std::uint8_t>> get(std::string_view path) const override;
    std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> iter() const override;
    std::vector<std::string_view> csp_hashes(std::string_view html_path) const override;

private:
    Files files_;
    std::vector<std::string> global_hashes_;
    PageHashes html_hashes_;
};

}  // namespace tolvek
