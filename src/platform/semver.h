#pragma once

// Semantic versions (semver 2.0): the package version (read while the
// context is built, written back in the start line), the releases that the
// updater compares with it, and the version build setting.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace tolvek {

struct SemverError {
    std::string message;
};

struct SemanticVersion {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre_release;     // identifiers between "-" and "+"
    std::vector<std::string> build_metadata;  // identifiers after "+"

    friend bool operator==(const SemanticVersion&, const SemanticVersion&) = default;
};

// The whole text must be one version: no leading "v", no spaces, no leading
// zeros in numbers (build metadata excepted), numbers that fit 64 bits.
Result<SemanticVersion, SemverError> parse_semantic_version(std::string_view text);

// "major.minor.patch", then "-" and the pre-release, then "+" and the build.
std::string format_semantic_version(const SemanticVersion& version);

}  // namespace tolvek
