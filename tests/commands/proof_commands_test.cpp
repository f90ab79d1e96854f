/*
 * Drives the proof package commands through the command frame and compares their answers as exact
 * text, so wording and key order count as much as the result. Each test seals an asset into a
 * temporary catalogue, scripts the answers of the file dialogs, exports a package and then hands
 * that package back to the checking commands. The signing key sits in the credential store that
 * the fixture shares with the app, which lets a test work out the expected owner address by
 * itself. Reading needs a path on the app's allow list, so choosing a file has to come before
 * checking it.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "catalogue/access.h"
#include "commands/frame_fixture.h"
#include "kvxproof/crypto.h"
#include "kvxproof/sign.h"
#include "support/environment.h"
#include "support/temp_dir.h"
#include "vault/sealed_asset_fixture.h"

namespace {

namespace fs = std::filesystem;
using kv::catalogue::Asset;
using kv::commands::Json;

// Name of the entry in the in-memory credential store whose secret is the key that signs proofs.
constexpr const char* kSigningTarget = "proof-signing-key-v1.com.kestrel.vault";

class ProofCommands : public kvtest::FrameTest {
 protected:
  void SetUp() override {
    app_.settings.maker_web_host = "maker.example";
    // The app and owner_address() must look at the same store, or the expected address would come
    // from another key than the one that signed.
    app_.credential_store = sealed_.store();
  }

  // Derives the address from the stored key, not from a command's answer, so comparing the two
  // means something. The entry has to exist by then; the test asks for it only after an export.
  std::string owner_address() {
    return *kvxproof::owner_address_from_key(sealed_.memory().entries.at(kSigningTarget).secret);
  }

  kvtest::SealedCatalogue sealed_;
  kvtest::TempDir out_;
  // The maker's host comes from the build's settings only; a variable of that name changes nothing.
  kvtest::Environment host_variable_{{"KV_MAKER_WEB_HOST", "elsewhere.example"}};
};

TEST_F(ProofCommands, AnExportedProofVerifiesAndExtractsThroughThePages) {
  const std::string media = kvtest::media_bytes(70000);
  const std::string reference = "0x" + std::string(64, 'e');
  const Asset asset = sealed_.seal(media, kvtest::asset_named("harbour.jpg", reference));
  const fs::path package = out_ / "harbour.kvxproof";
  // Dialog answers are used up in order: the empty optional is a cancelled dialog, the second
  // answer saves to the package path.
  script_.save_answers = {std::optional<fs::path>(), package};

  // Cancelling is no error: the answer is null, no last package is remembered and no file is left
  // behind.
  EXPECT_EQ(call("export_kvxproof", {{"assetId", asset.id}}), "null");
  EXPECT_EQ(kv::commands::last_kvxproof(app_.last_kvxproof), std::nullopt);
  EXPECT_FALSE(fs::exists(package));

  const std::string exported = call("export_kvxproof", {{"assetId", asset.id}});
  // Groups 1 and 2 catch the unlock key and the key in the link, group 3 the signer's address. The
  // link carries its key after the "#", a part browsers do not send to the server.
  const std::regex form(R"re(\{"path":")re" + package.string() +
                        R"re(","unlockKey":"([A-Za-z0-9_-]{22})",)re"
                        R"re("link":"https://maker\.example/open/#key=([A-Za-z0-9_-]{22})","mediaSha256":")re" +
                        asset.sha256 +
                        R"re(","opensInBrowser":true,"ownerAddress":"(0x[0-9a-f]{40})",)re"
                        R"re("keyNotePath":null\})re");
  std::smatch parts;
  ASSERT_TRUE(std::regex_match(exported, parts, form)) << exported;
  const std::string unlock_key = parts[1].str();
  EXPECT_EQ(parts[2].str(), unlock_key);
  EXPECT_EQ(parts[3].str(), owner_address());
  EXPECT_EQ(kv::commands::last_kvxproof(app_.last_kvxproof), package);

  // A received package is read only once the user chose it.
  const Json verify_args = {{"path", package.string()}, {"unlockKey", unlock_key + "\n"}};
  // Having just written this file gives the app no right to read it back: export leaves the path
  // off the allow list.
  EXPECT_EQ(call("verify_kvxproof", verify_args),
            "error: Choose this file again with Open or drag it onto the window.");
  script_.open_answers = {std::optional<std::vector<fs::path>>(), std::vector<fs::path>{package}};
  EXPECT_EQ(call("choose_kvxproof"), "null");
  EXPECT_EQ(call("choose_kvxproof"), Json(package.string()).dump());

  // The key was given with a trailing newline and still opens the package, as a pasted key may
  // bring white space along. The rows come in a fixed order, and the date stamp stays pending
  // because this command does not look it up.
  EXPECT_EQ(call("verify_kvxproof", verify_args),
            R"j([{"name":"File","status":"confirmed",)j"
            R"j("detail":"Decrypted media matches the fingerprint recorded in this package."},)j"
            R"j({"name":"Signature","status":"confirmed","detail":"Signature recovers to )j" +
                owner_address() +
                R"j(.","attest":"valid"},)j"
                R"j({"name":"Date stamp (Polygon)","status":"pending",)j"
                R"j("detail":"This package names a date stamp on Polygon. Confirmation is checked separately.",)j"
                R"j("reference":")j" +
                reference + R"j("}])j");

  const fs::path extracted = out_ / "harbour.bin";
  script_.save_answers = {extracted};
  // The path chosen for verifying also serves extraction, and a leading space in the key does no
  // harm.
  EXPECT_EQ(call("extract_kvxproof", {{"path", package.string()}, {"unlockKey", " " + unlock_key}}),
            Json(extracted.string()).dump());
  EXPECT_EQ(kvtest::read_file(extracted), media);
  // The path is allowed by now, so the answer is about the key and no longer about choosing the
  // file.
  EXPECT_EQ(call("verify_kvxproof", {{"path", package.string()}, {"unlockKey", "not the key"}}),
            "error: The unlock key does not open this proof package.");
}

// A build without the maker's web host has no viewer page: the export names no link (a bare "/open/"
// would lead the recipient nowhere); the package and its password are there as ever.
TEST_F(ProofCommands, WithoutAViewerPageTheExportHasNoLink) {
  app_.settings.maker_web_host = "";
  const Asset asset = sealed_.seal(kvtest::media_bytes(7000), kvtest::asset_named("harbour.jpg"));
  const fs::path package = out_ / "harbour.kvxproof";
  script_.save_answers = {package};

  // The answer is parsed here because only the absence of one key matters, not the whole text.
  const Json exported = Json::parse(call("export_kvxproof", {{"assetId", asset.id}}));
  EXPECT_FALSE(exported.contains("link")) << exported.dump();
  EXPECT_EQ(exported["path"], package.string());
  EXPECT_EQ(exported["unlockKey"].get<std::string>().size(), 22u);
  EXPECT_TRUE(fs::exists(package));
}

TEST_F(ProofCommands, APlainPackageChecksItsOriginalAndNotAChangedFile) {
  const std::string media = kvtest::media_bytes(9000);
  const Asset asset = sealed_.seal(media, kvtest::asset_named("harbour.jpg"));
  const fs::path package = out_ / "harbour.kvw";
  script_.save_answers = {package};
  EXPECT_EQ(call("export_proof_package", {{"assetId", asset.id}}), Json(package.string()).dump());

  kvtest::write_file(out_ / "original.jpg", media);
  std::string changed = media;
  // Flips one bit in the middle. The length stays 9000 bytes, so only the digest can tell the two
  // files apart.
  changed[4500] ^= 0x20;
  kvtest::write_file(out_ / "changed.jpg", changed);
  for (const char* name : {"harbour.kvw", "original.jpg", "changed.jpg"}) {
    // Stands in for the user's choice in a dialog; the package and the compared file each need it.
    kv::catalogue::allow_read(app_.read_allow_list, out_ / name);
  }

  // The answer is cut into pieces around the two values that differ between the calls, the actual
  // digest and the match flag. The expected digest is the sealed one both times.
  const std::string prefix = R"({"actual":")";
  const std::string rest = R"(","anchorClaim":null,"anchorReference":null,"expected":")" + asset.sha256 +
                           R"(","filename":"harbour.jpg","match":)";
  const std::string tail = R"(,"note":"This seal records the file digest. It does not describe the scene and it )"
                           R"(does not attest hardware.","sealStatus":"sealed-local","sealedAt":")" +
                           asset.sealed_at + R"("})";
  EXPECT_EQ(call("verify_proof_package",
                 {{"packagePath", package.string()}, {"originalPath", (out_ / "original.jpg").string()}}),
            prefix + asset.sha256 + rest + "true" + tail);
  // A changed file is a normal answer with match false and its own digest, not an error.
  EXPECT_EQ(call("verify_proof_package",
                 {{"packagePath", package.string()}, {"originalPath", (out_ / "changed.jpg").string()}}),
            prefix + kvxproof::sha256_hex(changed) + rest + "false" + tail);
}

TEST_F(ProofCommands, ArgumentsAreCheckedBeforeAnyBodyRuns) {
  // Covers a missing key, a wrong type and a null, which is reported as a wrong type and not as
  // missing. The path "/x" was never chosen, yet the answer names the argument, so arguments are
  // checked before access.
  const struct {
    const char* command;
    Json args;
    std::string answer;
  } cases[] = {
      {"export_kvxproof", Json::object(),
       "error: invalid args `assetId` for command `export_kvxproof`: command export_kvxproof missing required key "
       "assetId"},
      {"export_proof_package",
       {{"assetId", 5}},
       "error: invalid args `assetId` for command `export_proof_package`: invalid type: integer `5`, expected a "
       "string"},
      {"verify_kvxproof",
       {{"path", "/x"}},
       "error: invalid args `unlockKey` for command `verify_kvxproof`: command verify_kvxproof missing required key "
       "unlockKey"},
      {"extract_kvxproof",
       {{"unlockKey", "k"}},
       "error: invalid args `path` for command `extract_kvxproof`: command extract_kvxproof missing required key path"},
      {"verify_proof_package",
       {{"packagePath", "/x"}, {"originalPath", nullptr}},
       "error: invalid args `originalPath` for command `verify_proof_package`: invalid type: null, expected a string"},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.command, c.args), c.answer) << c.command;
  EXPECT_TRUE(script_.saved.empty());
}

}  // namespace
