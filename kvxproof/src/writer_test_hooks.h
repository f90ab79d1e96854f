// A seam for tests of the writer's two readings and of what checks its packages: they need the
// original changed at a known moment after the first reading, which no outside observer can time
// reliably, or a package whose media differs from what the writer checked.
#pragma once

#include <filesystem>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include <tl/expected.hpp>

#include "kvxproof/writer.h"

namespace kvxproof::test_hooks {

// write_proof_package, calling `between_readings` (when set) once the first reading and the
// package's front are done and just before the second reading starts.
tl::expected<WrittenPackage, std::string> write_proof_package(const std::filesystem::path& original,
                                                              const std::filesystem::path& output,
                                                              const PackageOptions& options,
                                                              const std::function<void()>& between_readings);

// Changes the plaintext of media segment `segment` (numbered from 0, as segments.h cuts them) in
// place. Called on a sealing worker, several at once for different segments.
using SegmentChange = std::function<void(std::uint64_t segment, std::span<std::uint8_t> plaintext)>;

// write_proof_package as above, also calling `change_checked_segment` (when set) on every segment
// once it passed its check against the first reading and before it is sealed: the package then
// holds media other than what its header's digest and the measurement say, authentically sealed,
// as only a fault inside the writer could make it. Used only with segment digests (a measured
// original, or the writer's own first reading).
tl::expected<WrittenPackage, std::string> write_proof_package(const std::filesystem::path& original,
                                                              const std::filesystem::path& output,
                                                              const PackageOptions& options,
                                                              const std::function<void()>& between_readings,
                                                              const SegmentChange& change_checked_segment);

}  // namespace kvxproof::test_hooks
