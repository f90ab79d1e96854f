// refresh_video_posters, open_original_preview, save_cover_sheet and save_certificate_pdf through the
// command frame, and the refresh through kv_command with the real decoders and with programs in their
// place that crash or flood.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>

#include "command_tool.h"
#include "archive/original_preview.h"
#include "commands/frame.h"
#include "media/card.h"
#include "media/document_fixtures.h"
#include "media/thumbnail.h"
#include "support/media_bytes.h"
#include "vault/sealed_asset_fixture.h"

namespace {

namespace fs = std::filesystem;
using kv::catalogue::Asset;
using kv::commands::Json;

// A frame over a sealed catalogue: the App reads the same folders and keys as the fixture.
class PosterCommands : public ::testing::Test {
 protected:
  // The members, frame_ included, are built before this body runs, so the frame has to see the
  // changes made to app_ here.
  PosterCommands() {
    app_.credential_store = catalogue_.store();
    app_.dialogs = script_.dialogs();
    app_.settings.playback_port = 0;  // a free port: other tests may run a player at the same time
  }

  // Folds both outcomes into one string, so a test can compare an answer or an error message in a
  // single line.
  std::string call(std::string_view name, const Json& args = Json::object()) {
    auto reply = frame_.call(name, args);
    return reply ? reply->text : "error: " + reply.error();
  }

  // Seals the file at `source` as an asset of `kind` whose "localPath" names it (kv_command has no way
  // to the fixture's in-memory keys, so it cannot open the sealed original).
  Asset add(const fs::path& source, const std::string& kind) {
    Asset asset = catalogue_.seal(kvtest::read_file(source), kvtest::asset_named(source.filename().string()));
    // Held until the function returns, so reading, changing and writing the index happen as one
    // step.
    auto lock = kv::catalogue::CatalogueLock::take(catalogue_.root());
    auto index = kv::catalogue::load_or_create_index(catalogue_.root());
    for (Asset& stored : index->assets) {
      // The kind and the path are set on the stored record, which is then copied back, so the
      // caller gets the asset as the catalogue has it.
      if (stored.id != asset.id) continue;
      stored.media_kind = kind;
      stored.local_path = source.string();
      asset = stored;
    }
    EXPECT_TRUE(kv::catalogue::write_index(catalogue_.root(), *index));
    return asset;
  }

  // Reads the index from disk again, because the tool changes it from another process. An unknown
  // id gives an empty asset.
  Asset stored(const std::string& id) {
    auto index = kv::catalogue::load_index(catalogue_.root());
    for (const Asset& asset : index->assets) {
      if (asset.id == id) return asset;
    }
    return {};
  }

  // The markers are files in the asset's package folder: "poster.ok" once a real poster was made,
  // "poster.tried" when the attempt gave none.
  bool has_marker(const Asset& asset, const char* marker) {
    return fs::exists(catalogue_.package_folder(asset) / marker);
  }

  kvtest::SealedCatalogue catalogue_;
  kvtest::TempDir sources_;
  kv::platform::ScriptedDialogs script_;
  kv::commands::App app_;
  kv::commands::CommandFrame frame_{app_, kv::commands::build_command_table()};
};

// The body of a GET of `url` ("http://127.0.0.1:<port>/..."), read to the end of the connection.
std::string fetch_body(const std::string& url) {
  std::smatch parts;
  const std::regex form(R"(http://127\.0\.0\.1:(\d+)(/.*))");
  if (!std::regex_match(url, parts, form)) return "bad url " + url;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(std::stoi(parts[1])));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return "no connection";
  }
  // The request does not ask for the connection to be closed, so the read loop below relies on the
  // server closing it after the answer.
  const std::string request = "GET " + parts[2].str() + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  (void)::write(fd, request.data(), request.size());
  std::string answer;
  char buffer[4096];
  for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) answer.append(buffer, static_cast<std::size_t>(got));
  ::close(fd);
  const std::size_t body = answer.find("\r\n\r\n");
  // Skips the 4 characters of the blank line that ends the headers. An answer without one is
  // returned whole, so the failed comparison shows it.
  return body == std::string::npos ? answer : answer.substr(body + 4);
}

TEST_F(PosterCommands, TheCoverSheetNeedsAProofOfThisRunAndAPdf) {
  // The bytes spell "%PDF-" and would be accepted, so the missing proof is the one reason for this
  // error.
  EXPECT_EQ(call("save_cover_sheet", Json{{"bytes", Json::array({37, 80, 68, 70, 45})}}), "error: Save a proof first.");
  kvtest::write_file(sources_ / "trip.kvxproof", "proof");
  kv::commands::set_last_kvxproof(app_.last_kvxproof, sources_ / "trip.kvxproof");
  EXPECT_EQ(call("save_cover_sheet", Json{{"bytes", Json::array()}}), "error: The cover sheet is not a PDF.");
  // The name comes from the last proof: "trip.kvxproof" gives "trip-cover-sheet.pdf" in the same
  // folder, and the answer is that path as JSON text.
  EXPECT_EQ(call("save_cover_sheet", Json{{"bytes", Json::array({37, 80, 68, 70, 45})}}),
            Json((sources_ / "trip-cover-sheet.pdf").string()).dump());
  EXPECT_EQ(kvtest::read_file(sources_ / "trip-cover-sheet.pdf"), "%PDF-");
}

TEST_F(PosterCommands, CertificateBytesAreAListOfByteValues) {
  // One value above 255, one below 0, a string inside the list and a string in place of the list.
  // Each must be refused as an invalid argument, before anything is saved.
  for (const Json& bytes : {Json::array({37, 80, 256}), Json::array({37, -1}), Json::array({"%"}), Json("%PDF-")}) {
    EXPECT_EQ(call("save_certificate_pdf", Json{{"bytes", bytes}, {"defaultName", "c.pdf"}})
                  .rfind("error: invalid args `bytes` for command `save_certificate_pdf`: ", 0),
              0u)
        << bytes.dump();
  }
  EXPECT_TRUE(script_.saved.empty());
  // An empty path stands for a cancelled save dialog, which answers "null" and not an error.
  script_.save_answers.push_back(std::optional<fs::path>());
  EXPECT_EQ(call("save_certificate_pdf", Json{{"bytes", Json::array({37, 80, 68, 70, 45})}, {"defaultName", "c.pdf"}}),
            "null");
}

TEST_F(PosterCommands, APreviewUrlServesTheDocumentsTextPage) {
  // A zip with just the document part is enough here, since the preview shows the text taken from
  // it.
  doctest_fixtures::write_zip(sources_ / "report.docx", {{"word/document.xml", "<w:t>Dear reader</w:t>"}});
  const Asset docx = add(sources_ / "report.docx", "document");
  const std::string answer = call("open_original_preview", Json{{"assetId", docx.id}});
  const Json url = Json::parse(answer, nullptr, false);
  ASSERT_TRUE(url.is_string()) << answer;
  EXPECT_TRUE(std::regex_match(url.get<std::string>(), std::regex(R"(http://127\.0\.0\.1:\d+/p/[0-9a-f]{32})")))
      << answer;
  EXPECT_EQ(fetch_body(url.get<std::string>()),
            std::string(kv::archive::kTextPageStart) + "Dear reader</pre></body></html>");
  EXPECT_EQ(call("open_original_preview", Json{{"assetId", "unknown"}}), "error: The package is not in this Archive.");
}

TEST_F(PosterCommands, TheRefreshThroughTheToolGivesRealPostersAndCardsForEverythingElse) {
  // With no assets in the catalogue there is nothing to try, so the count is 0.
  EXPECT_EQ(call("refresh_video_posters"), "0");

  doctest_fixtures::make_video(sources_ / "wide.mp4", 1920, 1080);
  kvtest::write_file(sources_ / "page.pdf", doctest_fixtures::make_pdf(612, 792));
  // Named like a video but in fact a playlist pointing at wide.mp4. A decoder that goes by the
  // content could follow it and return a frame of that other file.
  kvtest::write_file(sources_ / "playlist.mp4", "#EXTM3U\n#EXTINF:10,\n" + (sources_ / "wide.mp4").string() +
                                                     "\n#EXT-X-ENDLIST\n");
  const Asset video = add(sources_ / "wide.mp4", "video");
  const Asset pdf = add(sources_ / "page.pdf", "pdf");
  const Asset playlist = add(sources_ / "playlist.mp4", "video");

  kvtest::ToolRun run = kvtest::run_command_tool("refresh_video_posters", "{}");
  ASSERT_EQ(run.exit_code, 0) << run.out;
  // Counts the assets tried, not the posters made: the playlist is among the 3 although it gets
  // none.
  EXPECT_EQ(run.out, "3\n");
  for (const Asset& made : {video, pdf}) {
    EXPECT_TRUE(has_marker(made, "poster.ok")) << made.filename;
    const std::string thumbnail = kvtest::read_file(catalogue_.package_folder(made) / "thumbnail.jpg");
    // The catalogue's data URL must hold the very bytes of thumbnail.jpg in the package folder, so
    // the two copies agree.
    EXPECT_EQ(stored(made.id).thumbnail_data_url,
              kv::media::jpeg_data_url({reinterpret_cast<const std::uint8_t*>(thumbnail.data()), thumbnail.size()}))
        << made.filename;
  }
  // The playlist names the real video; its frame must not become the playlist's poster.
  EXPECT_TRUE(has_marker(playlist, "poster.tried"));
  EXPECT_EQ(stored(playlist.id).thumbnail_data_url, std::nullopt);

  // Decoders that crash or flood: each asset is tried once and keeps its card, and the run ends.
  struct Case {
    const char* name;
    const char* script;
  };
  // The first script kills its own shell. In the second, exec puts yes in the shell's place, so
  // the endless output comes from the very process that was started.
  for (const Case& item : {Case{"crash", "kill -SEGV $$"}, Case{"flood", "exec yes"}}) {
    // Each turn needs a new asset, because those tried before have a marker and are passed over.
    // That is why the count below is 1, also in the second turn.
    const Asset asset = add(sources_ / "wide.mp4", "video");
    const fs::path program = doctest_fixtures::write_script(sources_ / item.name, item.script);
    // KV_FFMPEG puts the script in the decoder's place for this run alone. The exit code must
    // still be 0, as a failing decoder is not a failure of the command.
    run = kvtest::run_command_tool("refresh_video_posters", "{}", {{"KV_FFMPEG", program.string()}});
    ASSERT_EQ(run.exit_code, 0) << item.name << ": " << run.out;
    EXPECT_EQ(run.out, "1\n") << item.name;
    EXPECT_TRUE(has_marker(asset, "poster.tried")) << item.name;
    EXPECT_FALSE(has_marker(asset, "poster.ok")) << item.name;
  }
}

}  // namespace
