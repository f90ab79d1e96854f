/*
 * Drives the signing key commands through the command frame and compares their JSON answers with
 * the in-memory credential store and the files in the app data folder. Asking for the status
 * creates nothing; asking for the device makes the key, and replacement makes one or exchanges the
 * one already there. The address is worked out again from the stored secret, so the tests compare
 * the answers with what was really saved.
 */
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "commands/frame_fixture.h"
#include "kvxproof/sign.h"
#include "support/temp_dir.h"

namespace {

using kv::platform::CredentialFault;
using kv::platform::SecretBytes;

constexpr const char* kSigningTarget = "proof-signing-key-v1.com.kestrel.vault";
const std::string kAddress = "0x[0-9a-f]{40}";

class SigningCommands : public kvtest::KeyedFrameTest {
 protected:
  void SetUp() override { app_.app_version = "0.1.7"; }

  // Call this only once a key is stored: at() throws when the entry is missing, and the
  // dereference relies on a valid secret.
  std::string current_address() {
    return *kvxproof::owner_address_from_key(memory_.entries.at(kSigningTarget).secret);
  }
};

TEST_F(SigningCommands, StatusIsNullUntilTheDeviceMakesTheKey) {
  EXPECT_EQ(call("signing_key_status"), "null");
  // Asking for the status must not create a key as a side effect.
  EXPECT_TRUE(memory_.entries.empty());

  const std::string device = call("desktop_device");
  const std::regex device_form(R"re(\{"installId":"([0-9a-f-]{36})","platform":"windows","appVersion":"0\.1\.7",)re"
                               R"re("publicKey":"()re" + kAddress + R"re()"\})re");
  std::smatch parts;
  ASSERT_TRUE(std::regex_match(device, parts, device_form)) << device;
  // The install id in the answer must be the one saved on disk, with no extra bytes such as a
  // newline in the file.
  EXPECT_EQ(parts[1].str(), kvtest::read_file(folders_.appdata / "com.kestrel.vault" / "install-id.txt"));
  EXPECT_EQ(parts[2].str(), current_address());

  EXPECT_EQ(call("signing_key_status"),
            R"({"address":")" + current_address() + R"(","store":"credentialManager"})");
}

TEST_F(SigningCommands, ReplacementAnswersNullWhenKeptAndTheAddressesWhenDone) {
  // One answer for each of the three replacement calls below: declined, then confirmed twice.
  script_.confirm_answers = {false, true, true};
  EXPECT_EQ(call("replace_signing_key"), "null");
  // The confirmation comes before any access to the credential, so declining reads nothing.
  EXPECT_EQ(memory_.reads, 0);

  const std::string first = call("replace_signing_key");
  EXPECT_TRUE(std::regex_match(first, std::regex(R"(\{"previousAddress":null,"address":")" + current_address() +
                                                 R"(","store":"credentialManager"\})")))
      << first;
  // Must be taken before the second replacement, because current_address() follows whatever key is
  // stored at that moment.
  const std::string previous = current_address();
  const std::string second = call("replace_signing_key");
  EXPECT_EQ(second, R"({"previousAddress":")" + previous + R"(","address":")" + current_address() +
                        R"(","store":"credentialManager"})");
  // The replaced address has to stay on record after its key has left the store.
  EXPECT_NE(kvtest::read_file(folders_.appdata / "com.kestrel.vault" / "retired-signing-keys.json").find(previous),
            std::string::npos);
  EXPECT_EQ(call("signing_key_status"),
            R"({"address":")" + current_address() + R"(","store":"credentialManager"})");
}

TEST_F(SigningCommands, BodySentencesReachThePageUnchanged) {
  // The secret is 31 bytes, one short of a 32-byte signing key, so it can be read but not used.
  memory_.entries[kSigningTarget] = {"x", SecretBytes(31, 1)};
  EXPECT_EQ(call("signing_key_status"), "error: The signing key in Credential Manager is not valid.");
  EXPECT_EQ(call("desktop_device"), "error: The signing key in Credential Manager is not valid.");
  // Even a confirmed replacement stops at an unusable key, which stays where it is.
  script_.confirm_answers = {true};
  EXPECT_EQ(call("replace_signing_key"),
            "error: The signing key in Credential Manager is not valid. KestrelVault did not replace it.");

  // The bad entry is still stored, but a failed read is reported as such before its content
  // matters.
  memory_.read_fault = CredentialFault::failed;
  EXPECT_EQ(call("signing_key_status"), "error: The credential in Credential Manager could not be read.");
}

}  // namespace
