// A seam for tests of the writer's two readings: they need the original changed at a known moment
// after the first reading, which no outside observer can time reliably.
#pragma once

#include <functional>

namespace kvxproof::test_hooks {

// Called once the first reading and the package's front are done and just before the second
// reading starts; an empty function removes it. Process-wide: set it only while one write runs.
void set_between_readings(std::function<void()> hook);

}  // namespace kvxproof::test_hooks
