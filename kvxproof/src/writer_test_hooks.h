// A seam for tests of the writer's two readings: they need the original changed at a known moment
// after the first reading, which no outside observer can time reliably.
#pragma once

#include <filesystem>
#include <functional>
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

}  // namespace kvxproof::test_hooks
