// Signing keys whose addresses are published, and a media digest, shared by the signing tests.
// Constants only; safe from any thread.
#pragma once

#include <string>

#include "kvxproof/crypto.h"

namespace kvtest {

// The secp256k1 private keys 1 and 2, and the addresses they are known to own.
inline const kvxproof::Bytes kKeyOne =
    *kvxproof::hex_decode("0000000000000000000000000000000000000000000000000000000000000001");
inline const kvxproof::Bytes kKeyTwo =
    *kvxproof::hex_decode("0000000000000000000000000000000000000000000000000000000000000002");
inline const std::string kAddressOne = "0x7e5f4552091a69125d5dfcb7b8c2659029395bdf";
inline const std::string kAddressTwo = "0x2b5ad5c4795c026514f8317c7a215e218dccd6cf";

// The SHA-256 of "test", as a lower-case hex digest.
inline const std::string kDigest = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

}  // namespace kvtest
