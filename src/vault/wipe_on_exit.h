// A guard that overwrites a secret buffer (a key, a signing secret) when the scope holding it ends,
// on every way out, so the bytes do not linger in freed memory.
//
// The guard refers to a buffer it does not own; it belongs to the one scope and thread that made it.
#pragma once

#include "kvxproof/crypto.h"

namespace kv::vault {

class WipeOnExit {
 public:
  explicit WipeOnExit(kvxproof::Bytes& secret) : secret_(secret) {}
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;
  ~WipeOnExit() { kvxproof::secure_clear(secret_); }

 private:
  kvxproof::Bytes& secret_;
};

}  // namespace kv::vault
