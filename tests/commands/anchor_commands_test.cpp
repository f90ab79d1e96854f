// sign_anchor_payload, record_pending_anchor and verify_anchor as the pages call them: through the
// frame against a local fake backend, and through kv_command processes that run at once or are
// killed midway.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/command_tool.h"
#include "commands/frame_fixture.h"
#include "support/environment.h"
#include "support/fake_https_server.h"
#include "support/temp_dir.h"
#include "vault/envelope.h"
#include "vault/inner_package.h"
#include "vault/sealed_asset_fixture.h"

namespace {

namespace fs = std::filesystem;
using kv::catalogue::Asset;
using kv::commands::Json;

// The fake server, the client settings and the connect override all take their host from this
// constant, so the name the client asks for and the name the server answers to stay the same.
constexpr const char* kHost = "project7.backend.test";
constexpr const char* kDomain = "backend.test";
// The key and the token are later searched for as whole strings in answers and files, so each has
// to be distinctive enough that a match can only come from the value itself.
constexpr const char* kApiKey = "eyJhbGciOiJIUzI1NiJ9.public-key-for-tests.signature";
constexpr const char* kToken = "eyJhbGciOiJIUzI1NiJ9.secret-user-token.signature";

// Repeats one character 64 times after "0x", so reference_of('c') has 66 characters and different
// digits give references that cannot be confused. Pass letters in lower case, since the results
// are compared with the form the commands store.
std::string reference_of(char digit) { return "0x" + std::string(64, digit); }

// Every regular file below `folder` whose bytes contain `needle`.
std::vector<fs::path> files_holding(const fs::path& folder, const std::string& needle) {
  std::vector<fs::path> found;
  std::error_code error;
  // The error_code overloads end the walk instead of throwing: a folder that does not exist gives
  // an empty list, and a failure on the way returns what was found up to then.
  for (auto it = fs::recursive_directory_iterator(folder, error); !error && it != fs::end(it); it.increment(error)) {
    if (it->is_regular_file() && kvtest::read_file(it->path()).find(needle) != std::string::npos) {
      found.push_back(it->path());
    }
  }
  return found;
}

// Drives the commands in this process through call(), with the sealed assets, the local data
// folder and the fake backend owned by the fixture, so that a test can compare a command's answer
// with what it left on disk.
class AnchorCommands : public kvtest::FrameTest {
 protected:
  // Runs after the members are built, which it relies on: server_ must already exist to give its
  // CA file and the address to connect to.
  void SetUp() override {
    app_.credential_store = sealed_.store();
    app_.settings.backend_host = kHost;
    app_.settings.backend_domain = kDomain;
    app_.settings.public_api_key = kApiKey;
    kv::platform::HttpsClientOptions options;
    // The client has to trust the fake server's own CA, and connect_to sends requests for kHost to
    // that server, so no name lookup for the host is needed.
    options.ca_file = server_.ca_file().string();
    options.connect_to = {server_.connect_to(kHost)};
    app_.https_client = kv::platform::curl_https_client(options);
  }

  // certificate.json and receipt.json of the asset's envelope, and what index.json holds for it.
  struct Records {
    Json certificate;
    Json receipt;
    Asset stored;
  };
  // Reads everything back from disk, not from a command's answer. An envelope that does not open
  // fails the test and gives empty records; a JSON entry that cannot be read becomes null; and if
  // the index has no asset with this id, stored keeps its default values.
  Records records_of(const Asset& asset) {
    Records records;
    auto inner = kv::vault::open_package_envelope(sealed_.package_place(asset));
    EXPECT_TRUE(inner) << inner.error();
    if (!inner) return records;
    records.certificate = kv::vault::read_package_json(*inner, "certificate.json").value_or(Json());
    records.receipt = kv::vault::read_package_json(*inner, "receipt.json").value_or(Json());
    auto index = kv::catalogue::load_index(sealed_.root());
    for (const Asset& candidate : index->assets) {
      if (candidate.id == asset.id) records.stored = candidate;
    }
    return records;
  }

  // Takes the reference in the index as the yardstick: it must be one of the allowed ones, and
  // both JSON files in the envelope must hold the same one. A file without the key reads as "" and
  // so fails the comparison.
  void expect_agreement(const Asset& asset, const std::set<std::string>& allowed) {
    const Records records = records_of(asset);
    ASSERT_TRUE(records.stored.anchor_reference);
    const std::string reference = *records.stored.anchor_reference;
    EXPECT_TRUE(allowed.count(reference)) << reference;
    EXPECT_EQ(records.certificate.value("anchorReference", ""), reference);
    EXPECT_EQ(records.receipt.value("anchorReference", ""), reference);
  }

  kvtest::SealedCatalogue sealed_;
  // Declared before local_, which takes its path; members are initialised in the order of
  // declaration.
  kvtest::TempDir local_app_data_;
  kvtest::Environment local_{{"LOCALAPPDATA", local_app_data_.path().c_str()}};
  // The options need a statement to fill them, so a lambda called on the spot builds them inside
  // the member initialiser.
  kvtest::FakeHttpsServer server_{[] {
    kvtest::FakeServerOptions options;
    options.host_names = {kHost};
    return options;
  }()};
};

// The steps build on each other: the reference recorded as pending is the one the backend's answer
// later confirms, and the answers collected on the way are searched for secrets at the end.
TEST_F(AnchorCommands, PayloadPendingReferenceAndConfirmationReachThePages) {
  const Asset asset = sealed_.seal("media for anchoring");

  // ordered_json keeps the keys as they stand in the text. The default json type would sort them,
  // and the comparison with the expected order would say nothing about the payload.
  const auto payload = nlohmann::ordered_json::parse(call("sign_anchor_payload", {{"assetId", asset.id}}));
  std::vector<std::string> keys;
  for (const auto& [key, value] : payload.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"assetHash", "manifestHash", "manifest", "ownerSignature", "ownerAddress",
                                            "packageId", "sealedAt", "mediaKind", "byteSize"}));
  EXPECT_EQ(payload["assetHash"], asset.sha256);
  EXPECT_EQ(payload["byteSize"], asset.byte_size);
  // The equality above also holds for a floating-point number of the same value, so the type is
  // checked separately.
  EXPECT_TRUE(payload["byteSize"].is_number_unsigned());

  // The leading blank, the upper-case prefix and the upper-case digits must all be normalised: the
  // answer is expected to hold the lower-case reference_of('c').
  const std::string pending =
      call("record_pending_anchor", {{"assetId", asset.id}, {"reference", " 0X" + std::string(64, 'C')}});
  EXPECT_NE(pending.find(R"("sealStatus":"sealed-local","anchorReference":")" + reference_of('c') + "\""),
            std::string::npos)
      << pending;
  // Two digits instead of 64 are refused, and the pending reference stays as it was, as the later
  // confirmation of 'c' shows.
  EXPECT_EQ(call("record_pending_anchor", {{"assetId", asset.id}, {"reference", "0x12"}}),
            "error: The Polygon reference is not a transaction hash.");

  const Json answer = {{"status", "anchored"},   {"verified", true},      {"transactionHash", reference_of('c')},
                       {"sha256", asset.sha256}, {"blockNumber", 99887}, {"confirmations", 40}};
  // The good answer is in place before the refused call, so the error there cannot come from a
  // backend with nothing to say.
  server_.answer(kvtest::json_answer(200, answer.dump()));
  const std::string refused = call("verify_anchor", {{"assetId", asset.id}, {"accessToken", std::string(kToken) + "\r\nX: 1"}});
  EXPECT_EQ(refused, "error: The network request failed. Check your connection and try again.");
  // Must stand before the next call, which does connect. Zero connections show that a token with a
  // line break inside is turned down before anything is sent.
  EXPECT_EQ(server_.connections(), 0);
  const std::string anchored = call("verify_anchor", {{"assetId", asset.id}, {"accessToken", kToken}});
  EXPECT_NE(anchored.find(R"("sealStatus":"anchored-polygon","anchorReference":")" + reference_of('c') + "\""),
            std::string::npos)
      << anchored;
  EXPECT_EQ(call("verify_anchor", {{"assetId", asset.id}}),
            "error: invalid args `accessToken` for command `verify_anchor`: command verify_anchor missing required key "
            "accessToken");

  // Neither secret is kept anywhere the program writes, nor in any answer.
  for (const std::string secret : {kToken, kApiKey}) {
    SCOPED_TRACE(secret);
    for (const std::string& reply : {pending, refused, anchored}) EXPECT_EQ(reply.find(secret), std::string::npos);
    // The parent of app_data is searched, not just the folder itself, so files written beside it
    // are covered too.
    for (const fs::path& folder : {sealed_.root().app_data.parent_path(), sealed_.root().folder,
                                   local_app_data_.path(), sealed_.temp_folder()}) {
      // Comparing with an empty list, not testing for emptiness, makes a failure print the paths
      // that hold the secret.
      EXPECT_EQ(files_holding(folder, secret), std::vector<fs::path>()) << folder;
    }
  }
}

TEST_F(AnchorCommands, ConcurrentRecordsOfOneAssetLeaveEnvelopeAndRecordAgreeing) {
  const Asset asset = sealed_.seal("contended media");
  // Eight processes, each recording its own reference again and again, so that their records overlap.
  std::vector<kvtest::ToolProcess> processes;
  std::set<std::string> references;
  for (char digit = '1'; digit <= '8'; ++digit) {
    references.insert(reference_of(digit));
    const std::string line =
        Json{{"name", "record_pending_anchor"}, {"args", {{"assetId", asset.id}, {"reference", reference_of(digit)}}}}
            .dump();
    // Each process gets 25 copies of its own line, 200 records in all. Starting returns before the
    // batch is done, which lets the eight run side by side.
    processes.push_back(kvtest::start_command_batch(std::vector<std::string>(25, line)));
  }
  // All processes must have ended before the envelope is read, or a late record could change it
  // between the reads of expect_agreement.
  for (auto& process : processes) {
    const kvtest::ToolRun run = kvtest::wait_command_tool(process);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    // rfind from position 0 tests the prefix only. Every answer must be a success, so a record
    // that gives up because another process is busy fails the test.
    for (const std::string& answer : kvtest::answer_lines(run)) EXPECT_EQ(answer.rfind("{\"ok\":", 0), 0u) << answer;
  }
  // Which process writes last is left open; any of the eight references will do as long as all
  // three places agree.
  expect_agreement(asset, references);
}

TEST_F(AnchorCommands, ARecordKilledMidwayLeavesAnEnvelopeThatOpens) {
  const Asset asset = sealed_.seal("media of a killed record");
  const std::set<std::string> references = {reference_of('d'), reference_of('e')};
  std::vector<std::string> lines;
  for (int i = 0; i < 400; ++i) {
    // Even rounds write 'e' and odd ones 'd', so each record replaces a different value and has
    // something to change.
    lines.push_back(Json{{"name", "record_pending_anchor"},
                         {"args", {{"assetId", asset.id}, {"reference", reference_of(i % 2 ? 'd' : 'e')}}}}
                        .dump());
  }
  // The delays spread the kill over different points of the batch. All rounds share one asset, so
  // each starts from what the previous kill left behind.
  for (int delay_ms : {20, 60, 120, 200, 320}) {
    SCOPED_TRACE(delay_ms);
    kvtest::ToolProcess process = kvtest::start_command_batch(lines);
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    ::kill(process.pid, SIGKILL);
    // Waits until the killed process is really gone before the envelope is opened. Its exit code
    // is not checked, since it was ended by the signal.
    const kvtest::ToolRun run = kvtest::wait_command_tool(process);
    auto inner = kv::vault::open_package_envelope(sealed_.package_place(asset));
    ASSERT_TRUE(inner) << inner.error();
    auto certificate = kv::vault::read_package_json(*inner, "certificate.json");
    ASSERT_TRUE(certificate) << certificate.error();
    // A kill may come before the first record is complete, so a missing or null reference is
    // accepted; one that is there must be whole and one of the two.
    if (certificate->contains("anchorReference") && !(*certificate)["anchorReference"].is_null()) {
      EXPECT_TRUE(references.count((*certificate)["anchorReference"].get<std::string>()));
    }
  }
}

// kv_command with the test-only backend variables: the welcome sample, sealed by a first listing with
// the session's keyring, is anchored against the fake backend, and the secrets stay out of every
// output and every file under the user's folders (the panic record's folder included).
TEST(AnchorTool, TestVariablesReachTheBackendAndTheSecretsStayOut) {
  kvtest::FakeServerOptions options;
  options.host_names = {kHost};
  kvtest::FakeHttpsServer server(options);
  kvtest::TempDir home;
  // Both data folders lie below home, so one search of home at the end covers everything written
  // to them.
  const kvtest::EnvironmentOverrides env = {{"APPDATA", (home / "roaming").string()},
                                            {"LOCALAPPDATA", (home / "local").string()},
                                            {"HOME", home.path().string()},
                                            {"KV_TEST_BACKEND_HOST", kHost},
                                            {"KV_TEST_BACKEND_DOMAIN", kDomain},
                                            {"KV_TEST_BACKEND_API_KEY", kApiKey},
                                            {"KV_TEST_CA_FILE", server.ca_file().string()},
                                            {"KV_TEST_CONNECT_TO", server.connect_to(kHost)}};
  // This listing has to come first: it creates the index from which the sample's id and hash are
  // read, and the backend's answer needs that hash.
  const kvtest::ToolRun listed = kvtest::run_command_tool("list_local_archive", "{}", env);
  ASSERT_EQ(listed.exit_code, 0) << listed.out << listed.err;
  const Json index = Json::parse(kvtest::read_file(home / "roaming" / "com.kestrel.vault" / "archive" / "index.json"));
  ASSERT_FALSE(index["assets"].empty());
  const std::string id = index["assets"].at(0)["id"];
  const std::string sha256 = index["assets"].at(0)["sha256"];
  const Json answer = {{"status", "anchored"}, {"verified", true},    {"transactionHash", reference_of('f')},
                       {"sha256", sha256},     {"blockNumber", 321}, {"confirmations", 12}};
  server.answer(kvtest::json_answer(200, answer.dump()));

  auto line = [](const std::string& name, const Json& args) { return Json{{"name", name}, {"args", args}}.dump(); };
  // One process runs the four lines in order: record the reference, then verify with a line break
  // inside the token, with one at its end, and with the plain token.
  kvtest::ToolProcess process = kvtest::start_command_batch(
      {line("record_pending_anchor", {{"assetId", id}, {"reference", reference_of('f')}}),
       line("verify_anchor", {{"assetId", id}, {"accessToken", std::string(kToken) + "\r\nX-Evil: 1"}}),
       line("verify_anchor", {{"assetId", id}, {"accessToken", std::string(kToken) + "\n"}}),
       line("verify_anchor", {{"assetId", id}, {"accessToken", kToken}})},
      env);
  const kvtest::ToolRun run = kvtest::wait_command_tool(process);
  const std::vector<std::string> answers = kvtest::answer_lines(run);
  // Four answers also show that the batch goes on after the line that fails, and they make the
  // indexing below valid.
  ASSERT_EQ(answers.size(), 4u) << run.out << run.err;
  EXPECT_EQ(answers[1], R"({"error":"The network request failed. Check your connection and try again."})");
  // A line break at the end is trimmed like any white space; once anchored, nothing more is asked.
  EXPECT_NE(answers[2].find(R"("sealStatus":"anchored-polygon")"), std::string::npos) << answers[2];
  EXPECT_NE(answers[3].find(R"("sealStatus":"anchored-polygon")"), std::string::npos) << answers[3];
  const auto requests = server.requests();
  // Of the three verify calls only the second reaches the backend: the first is refused before
  // sending, and the third finds the asset already anchored.
  ASSERT_EQ(requests.size(), 1u);
  // This request came from the token given with a trailing line break, so the exact match shows
  // that the break was removed before the header was built.
  EXPECT_EQ(requests[0].header("authorization"), std::string("Bearer ") + kToken);
  EXPECT_EQ(requests[0].header("apikey"), kApiKey);

  for (const std::string secret : {kToken, kApiKey}) {
    SCOPED_TRACE(secret);
    EXPECT_EQ(run.out.find(secret), std::string::npos);
    EXPECT_EQ(run.err.find(secret), std::string::npos);
    EXPECT_EQ(files_holding(home.path(), secret), std::vector<fs::path>());
  }
}

}  // namespace
