// When to kill a process whose whole run was timed: at a random instant up to a little past that
// time, so that a few runs finish first. A run that ended before its kill narrows the window for
// the next ones, because the timed run may have been slowed by other tests on the machine.
#pragma once

#include <chrono>
#include <random>

namespace kvtest {

class KillWindow {
 public:
  explicit KillWindow(std::chrono::microseconds whole) : whole_(whole) {}

  std::chrono::microseconds next_delay() {
    std::uniform_int_distribution<long> pick(0, whole_.count() * 6 / 5);
    return std::chrono::microseconds(pick(random_));
  }

  // 1 for a run killed inside its work, else 0.
  int record(bool killed) {
    if (!killed) whole_ = whole_ * 2 / 3;
    return killed ? 1 : 0;
  }

 private:
  std::chrono::microseconds whole_;
  std::mt19937 random_{std::random_device{}()};
};

}  // namespace kvtest
