#pragma once

#include <cstdint>
#include <span>
#include <variant>
#include <vector>

namespace tolvek {

// Rows from top to bottom, four bytes per pixel (red, green, blue, alpha):
// constant bytes referred to in place, or an owned copy.
struct RgbaImage {
    std::variant<std::span<const std::uint8_t>, std::vector<std::uint8_t>> pixels;
    std::uint32_t width = 0;
    std::uint32_t height = 0;

    std::span<const std::uint8_t> rgba() const {
        if (const auto* borrowed = std::get_if<std::span<const std::uint8_t>>(&pixels)) {
            return *borrowed;
        }
        return std::span<const std::uint8_t>(std::get<std::vector<std::uint8_t>>(pixels));
    }
};

// An owned copy of the image.
inline RgbaImage copy_rgba_image(const RgbaImage& image) {
    auto bytes = image.rgba();
    return RgbaImage{std::vector<std::uint8_t>(bytes.begin(), bytes.end()), image.width,
                     image.height};
}

}  // namespace tolvek
