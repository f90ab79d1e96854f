// open_sealed_file, compare_with_original and desktop_latest as the pages call them: through the
// frame against sealed assets and a local fake feed, and through kv_command, whose desktop opener
// starts a recorder program registered in the test's own XDG folders and whose player serves both
// preview addresses while the process lives.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/command_tool.h"
#include "commands/frame_fixture.h"
#include "kvxproof/crypto.h"
#include "support/environment.h"
#include "support/fake_https_server.h"
#include "support/media_bytes.h"
#include "support/temp_dir.h"
#include "vault/player_get.h"
#include "vault/sealed_asset_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kv::catalogue::Asset;
using kv::commands::Json;

constexpr const char* kMakerHost = "www.maker.test";
// The host must stay the same as kMakerHost: the batch test passes this address and the connect_to
// entry for kMakerHost to the tool separately, and both have to meet at the one fake server.
constexpr const char* kFeedUrl = "https://www.maker.test/desktop/latest.json";

kvtest::FakeServerOptions maker_host() {
  kvtest::FakeServerOptions options;
  options.host_names = {kMakerHost};
  return options;
}

// GoogleTest builds a new fixture for each test, so the opener's recorded paths and the server's
// requests start afresh and tests may count them. The members are constructed before SetUp, which
// hands them to the frame's app_.
class OpenCommands : public kvtest::FrameTest {
 protected:
  void SetUp() override {
    app_.credential_store = sealed_.store();
    app_.opener = opener_.opener();
    // Port 0 asks the system for a free port, so no fixed port has to be unused on the machine
    // running the tests.
    app_.settings.playback_port = 0;
    app_.settings.maker_web_host = kMakerHost;
    kv::platform::HttpsClientOptions options;
    // The client needs the fake server's CA file to accept its certificate, and the connect_to
    // entry leads the maker's host name to that server, so the name need not resolve.
    options.ca_file = server_.ca_file().string();
    options.connect_to = {server_.connect_to(kMakerHost)};
    app_.https_client = kv::platform::curl_https_client(options);
  }

  // A file outside the read roots that the user chose.
  fs::path chosen(const std::string& name, const std::string& bytes) {
    const fs::path path = suspects_ / name;
    kvtest::write_file(path, bytes);
    // Puts the path on the app's allow-list, as the user's choice would; suspects_ is a temporary
    // folder of its own, not one of the read roots.
    kv::catalogue::allow_read(app_.read_allow_list, path);
    return path;
  }

  kvtest::SealedCatalogue sealed_;
  kv::platform::RecordingOpener opener_;
  kvtest::TempDir suspects_;
  kvtest::FakeHttpsServer server_{maker_host()};
};

TEST_F(OpenCommands, TheComparisonReachesThePageInItsOwnOrder) {
  const std::string media = kvtest::media_bytes(30000, 21);
  const Asset asset = sealed_.seal(media, kvtest::asset_named("clip.mp4"));
  std::string changed = media;
  // Flipping the lowest bit changes the byte whatever its value was and leaves the size alone, so
  // the first difference must be at offset 12345, counted from 0.
  changed[12345] ^= 1;
  const fs::path suspect = chosen("suspect.mp4", changed);

  // ordered_json keeps the keys as they stand in the answer's text; the library's default object
  // type sorts them by name, which would hide the order checked below.
  const auto answer = nlohmann::ordered_json::parse(
      call("compare_with_original", {{"assetId", asset.id}, {"suspectPath", suspect.string()}, {"suspectAssetId", nullptr}}));
  std::vector<std::string> keys;
  for (const auto& [key, value] : answer.items()) keys.push_back(key);
  // Comparing whole vectors makes a missing, added or moved key fail, not just a wrong value.
  EXPECT_EQ(keys, (std::vector<std::string>{"match", "expected", "actual", "originalOk", "originalSha256", "expectedSize",
                                            "actualSize", "firstDiff", "originalPreview", "suspectPreview", "filename",
                                            "suspectName", "mediaKind", "mimeType", "sealedAt", "sealStatus", "note"}));
  EXPECT_EQ(answer["match"], false);
  EXPECT_EQ(answer["firstDiff"], 12345);
  // The equality above would also hold for 12345.0, because the library converts between number
  // types when comparing. This check demands a plain non-negative integer in the text.
  EXPECT_TRUE(answer["firstDiff"].is_number_unsigned());
  EXPECT_TRUE(answer["expectedSize"].is_number_unsigned());
  EXPECT_EQ(answer["actual"], kvxproof::sha256_hex(changed));
  EXPECT_EQ(answer["suspectName"], "suspect.mp4");
  EXPECT_EQ(kvtest::player_get(answer["suspectPreview"]).body, changed);

  // Here suspectPath is left out altogether, and the asset is compared with itself: no byte
  // differs, so firstDiff is null rather than a number, and the suspect's name is the asset's
  // filename.
  const auto same = Json::parse(call("compare_with_original", {{"assetId", asset.id}, {"suspectAssetId", asset.id}}));
  EXPECT_EQ(same["match"], true);
  EXPECT_TRUE(same["firstDiff"].is_null());
  EXPECT_EQ(same["suspectName"], "clip.mp4");

  // A suspect given as null and one not given at all must lead to the same sentence.
  EXPECT_EQ(call("compare_with_original", {{"assetId", asset.id}, {"suspectPath", nullptr}, {"suspectAssetId", nullptr}}),
            "error: Choose a file to compare.");
  EXPECT_EQ(call("compare_with_original", {{"assetId", asset.id}}), "error: Choose a file to compare.");
}

TEST_F(OpenCommands, OpenHandsTheVerifiedCopyToTheOpener) {
  const std::string media = kvtest::media_bytes(20000, 22);
  const Asset asset = sealed_.seal(media, kvtest::asset_named("report.pdf"));
  EXPECT_EQ(call("open_sealed_file", {{"assetId", asset.id}}), "null");
  ASSERT_EQ(opener_.paths.size(), 1u);
  // Compares the content of the file the opener was given, so handing over the sealed package or
  // an incomplete copy would fail.
  EXPECT_EQ(kvtest::read_file(opener_.paths[0]), media);

  opener_.failure = "Failed to find default application for content type ‘application/pdf’";
  EXPECT_EQ(call("open_sealed_file", {{"assetId", asset.id}}),
            "error: The file could not be opened: Failed to find default application for content type ‘application/pdf’");
  // The opener's failure is still set, yet the answer is about the package: an unknown asset is
  // reported before the opener's failure could be.
  EXPECT_EQ(call("open_sealed_file", {{"assetId", "not-an-asset"}}), "error: The package is not in this Archive.");
}

// A name that uses all 255 bytes a file name may have, in characters of three bytes: the copies made
// to open, preview and compare it still find room for their own part of the name.
TEST_F(OpenCommands, AnOriginalWithTheLongestNameOpensPreviewsAndCompares) {
  std::string name = "a";
  // 1 byte for "a", 83 characters of 3 bytes and 5 bytes for ".jpeg" make 1 + 249 + 5 = 255.
  // Anything put in front of such a name without shortening it would pass the limit.
  for (int i = 0; i < 83; ++i) name += "\xE5\x86\x99";
  name += ".jpeg";
  ASSERT_EQ(name.size(), 255u);
  const std::string media = kvtest::media_bytes(20000, 23);
  const Asset asset = sealed_.seal(media, kvtest::asset_named(name));

  EXPECT_EQ(call("open_sealed_file", {{"assetId", asset.id}}), "null");
  ASSERT_EQ(opener_.paths.size(), 1u);
  EXPECT_EQ(kvtest::read_file(opener_.paths[0]), media);

  // With exceptions turned off, an answer such as "error: ..." parses to a discarded value, so the
  // assertion below fails with a message instead of the parser throwing.
  const Json preview = Json::parse(call("open_original_preview", {{"assetId", asset.id}}), nullptr, false);
  ASSERT_TRUE(preview.is_string()) << preview;
  EXPECT_EQ(kvtest::player_get(preview.get<std::string>()).body, media);

  const fs::path suspect = chosen(name, media);
  const auto by_path = Json::parse(
      call("compare_with_original", {{"assetId", asset.id}, {"suspectPath", suspect.string()}, {"suspectAssetId", nullptr}}),
      nullptr, false);
  EXPECT_EQ(by_path["match"], true) << by_path;
  // The page must get the full name back, even where a copy on disk had to be given a shorter one.
  EXPECT_EQ(by_path["suspectName"], name);
  const auto by_asset = Json::parse(call("compare_with_original", {{"assetId", asset.id}, {"suspectAssetId", asset.id}}),
                                    nullptr, false);
  EXPECT_EQ(by_asset["match"], true) << by_asset;
}

TEST_F(OpenCommands, TheUpdateCheckAnswersTheFeedsBodyAsText) {
  server_.answer(kvtest::json_answer(200, R"({"mac":"0.1.8","windows":"0.1.9"})"));
  // The body comes back as one JSON string, with its quotes escaped, not as an object; the page
  // has to parse it a second time.
  EXPECT_EQ(call("desktop_latest"), R"("{\"mac\":\"0.1.8\",\"windows\":\"0.1.9\"}")");
  server_.answer(kvtest::json_answer(404, "{}"));
  EXPECT_EQ(call("desktop_latest"), "error: The network request failed.");
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/desktop/latest.json");

  app_.settings.maker_web_host = "";
  // Counted after the two requests above, so an unchanged number shows that the empty host ends
  // the check before it connects. The error text alone could not show this, as it is the same as
  // for the 404.
  const int connections = server_.connections();
  EXPECT_EQ(call("desktop_latest"), "error: The network request failed.");
  EXPECT_EQ(server_.connections(), connections) << "no feed, no connection";
}

// The one run with the shipped time-out: a feed that never answers ends the check after 15 seconds.
TEST_F(OpenCommands, AFeedThatNeverAnswersEndsTheCheckAfterFifteenSeconds) {
  kvtest::FakeAnswer silent;
  silent.no_answer = true;
  server_.answer(silent);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(call("desktop_latest"), "error: The network request failed.");
  const auto waited = std::chrono::steady_clock::now() - start;
  // The lower bound separates a time-out from a connection that fails at once, since both give the
  // same sentence; it leaves half a second for timer differences. The wide upper bound allows for
  // a slow machine.
  EXPECT_GE(waited, 14500ms);
  EXPECT_LT(waited, 45s);
}

// ---- kv_command ----

std::string batch_line(const std::string& name, const Json& args) { return Json{{"name", name}, {"args", args}}.dump(); }

// One computer with its own folders; its Archive root is a read root, so files placed there are
// sealed and compared without a dialog.
class OpenTool : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test's body from running, so no command is started without a
    // keyring.
    if (!kvtest::keyring_available()) GTEST_SKIP() << "needs the keyring of tools/with-keyring.sh";
  }

  // Must follow the APPDATA folder set in env(): the tool finds its Archive from the environment,
  // while the tests place and look for files through this path.
  fs::path archive_root() const { return home_ / "roaming" / "com.kestrel.vault" / "archive"; }

  // Roaming, local and home folders all lie under home_, so runs within one test share a catalogue
  // and different tests do not. `extra` is added at the end of the list.
  kvtest::EnvironmentOverrides env(kvtest::EnvironmentOverrides extra = {}) const {
    kvtest::EnvironmentOverrides all = {{"APPDATA", (home_ / "roaming").string()},
                                        {"LOCALAPPDATA", (home_ / "local").string()},
                                        {"HOME", home_.path().string()},
                                        {"KV_PLAYBACK_PORT", "0"}};
    all.insert(all.end(), extra.begin(), extra.end());
    return all;
  }

  // Seals `bytes` as `name` through the command; the new asset's id.
  std::string seal(const std::string& name, const std::string& bytes) {
    const fs::path file = archive_root() / "incoming" / name;
    kvtest::write_file(file, bytes);
    const kvtest::ToolRun run = kvtest::run_command_tool(
        "seal_media_file", Json{{"path", file.string()}, {"collectionId", "c1"}, {"collectionName", "Inbox"}}.dump(), env());
    // GoogleTest's ASSERT macros need a function returning void, so a failure is only noted here.
    // The function then goes on and may return an empty id, which is why callers assert that the
    // id is not empty.
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    const Json asset = Json::parse(run.out, nullptr, false);
    return asset.is_object() ? asset.value("id", "") : "";
  }

  kvtest::TempDir home_;
};

TEST_F(OpenTool, BothPreviewAddressesServeTheirFilesWhileTheProcessLives) {
  const std::string media = "sealed words\n" + std::string(100000, 'w');
  const std::string id = seal("notes.txt", media);
  ASSERT_FALSE(id.empty());
  // Both texts share the 13 bytes of "sealed words\n" and 60000 times 'w'. The original goes on
  // with 'w' where this one has the 'e' of "edited", so the first difference is at 13 + 60000 =
  // 60013.
  const std::string suspect_bytes = "sealed words\n" + std::string(60000, 'w') + "edited";
  const fs::path suspect = archive_root() / "incoming" / "edited.txt";
  kvtest::write_file(suspect, suspect_bytes);

  // A feed that never answers keeps the batch alive while the previews are fetched.
  auto feed = std::make_unique<kvtest::FakeHttpsServer>(maker_host());
  kvtest::FakeAnswer silent;
  silent.no_answer = true;
  feed->answer(silent);
  // The order of the two lines matters: the comparison is answered first, then the update check
  // holds the process, and with it the player, open.
  kvtest::ToolProcess process = kvtest::start_command_batch(
      {batch_line("compare_with_original", {{"assetId", id}, {"suspectPath", suspect.string()}}),
       batch_line("desktop_latest", Json::object())},
      env({{"KV_TEST_UPDATE_FEED_URL", kFeedUrl},
           {"KV_TEST_CA_FILE", feed->ca_file().string()},
           {"KV_TEST_CONNECT_TO", feed->connect_to(kMakerHost)}}));

  const fs::path out = process.folder->path() / "out";
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  // Waits for the newline, not just for some output, so that a half-written answer is not parsed.
  // The deadline turns a silent process into a failed assertion below instead of an endless loop.
  while (kvtest::read_file(out).find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  const std::string first = kvtest::read_file(out);
  const Json comparison = Json::parse(first.substr(0, first.find('\n')), nullptr, false);
  // A batch wraps each result as "ok" or "error"; the lines below rely on "ok" being there.
  ASSERT_TRUE(comparison.is_object() && comparison.contains("ok")) << first;
  EXPECT_EQ(comparison["ok"]["firstDiff"], 13 + 60000);
  EXPECT_EQ(comparison["ok"]["suspectName"], "edited.txt");
  // Both addresses must be fetched before the feed is reset, because the process that serves them
  // ends soon after.
  const kvtest::PlayerAnswer original = kvtest::player_get(comparison["ok"]["originalPreview"]);
  const kvtest::PlayerAnswer edited = kvtest::player_get(comparison["ok"]["suspectPreview"]);
  EXPECT_EQ(original.status_line, "HTTP/1.1 200 OK");
  EXPECT_TRUE(original.body == media);
  EXPECT_EQ(edited.status_line, "HTTP/1.1 200 OK");
  EXPECT_TRUE(edited.body == suspect_bytes);

  feed.reset();  // the waiting check fails, and the batch ends
  const kvtest::ToolRun run = kvtest::wait_command_tool(process);
  const std::vector<std::string> answers = kvtest::answer_lines(run);
  ASSERT_EQ(answers.size(), 2u) << run.out << run.err;
  EXPECT_EQ(answers[1], R"({"error":"The network request failed."})");
}

TEST_F(OpenTool, TheDesktopOpenerStartsTheDefaultProgramWithTheCopy) {
  const std::string media = "a note to open\n";
  const std::string id = seal("note.txt", media);
  ASSERT_FALSE(id.empty());

  kvtest::TempDir desktop;
  const fs::path recorder = desktop / "bin" / "record";
  // The script writes its argument count and first argument to a temporary name and then renames
  // it. The ".out" file therefore appears complete, and the loop that waits for it to exist cannot
  // read half of it.
  kvtest::write_file(recorder, "#!/bin/sh\nprintf '%s|%s' \"$#\" \"$1\" > \"$0.out.tmp\" && mv \"$0.out.tmp\" \"$0.out\"\n");
  fs::permissions(recorder, fs::perms::owner_all);
  kvtest::write_file(desktop / "data" / "applications" / "kvtest-recorder.desktop",
                     "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" + recorder.string() +
                         " %u\nMimeType=text/plain;\n");
  // Makes the recorder the default for text/plain, the type of the sealed note.txt; the entry
  // above only declares that it can open that type.
  kvtest::write_file(desktop / "config" / "mimeapps.list", "[Default Applications]\ntext/plain=kvtest-recorder.desktop\n");
  const kvtest::EnvironmentOverrides xdg = {{"XDG_DATA_HOME", (desktop / "data").string()},
                                            {"XDG_CONFIG_HOME", (desktop / "config").string()}};

  const kvtest::ToolRun run = kvtest::run_command_tool("open_sealed_file", Json{{"assetId", id}}.dump(), env(xdg));
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_EQ(run.out, "null\n");
  const fs::path recorded = recorder.string() + ".out";
  // The opened program runs on its own and may not have written its file when the command returns,
  // hence the wait.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!fs::exists(recorded) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  const std::string seen = kvtest::read_file(recorded);
  const fs::path copy = archive_root() / "preview" / id / "note.txt";
  // The leading "1" shows that the path arrived as a single argument, for instance
  // "1|/.../preview/<id>/note.txt".
  EXPECT_EQ(seen, "1|" + copy.string()) << "one argument: the verified copy, not the package";
  EXPECT_EQ(kvtest::read_file(copy), media);

  // Without any program for the type, the desktop's own reason follows the sentence.
  kvtest::TempDir bare;
  // XDG_DATA_DIRS is replaced too, since programs installed for the whole system would otherwise
  // be found there and could open the text.
  const kvtest::ToolRun refused = kvtest::run_command_tool(
      "open_sealed_file", Json{{"assetId", id}}.dump(),
      env({{"XDG_DATA_HOME", (bare / "data").string()},
           {"XDG_CONFIG_HOME", (bare / "config").string()},
           {"XDG_DATA_DIRS", (bare / "shared").string()}}));
  EXPECT_EQ(refused.exit_code, 1) << refused.out << refused.err;
  // rfind with position 0 tests whether the output starts with the sentence. The reason after it
  // is the desktop's own wording, so the next check asks only that it is not empty: longer than
  // the sentence plus the newline.
  EXPECT_EQ(refused.out.rfind("The file could not be opened: ", 0), 0u) << refused.out;
  EXPECT_GT(refused.out.size(), std::string("The file could not be opened: \n").size()) << refused.out;
}

}  // namespace
