// The phone transfer commands through the command frame: choosing the manifest, importing its proof
// packages (real packages written with a known unlock key into a real transfer folder) with the
// progress events, and removing the transfer files afterwards.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backup/phone_journal.h"
#include "catalogue/records.h"
#include "catalogue/store.h"
#include "commands/frame_fixture.h"
#include "kvxproof/crypto.h"
#include "kvxproof/writer.h"
#include "platform/events.h"
#include "platform/uuid.h"
#include "support/catalogue_fixtures.h"
#include "support/environment.h"
#include "support/media_bytes.h"
#include "support/temp_dir.h"
#include "vault/seal.h"

namespace {

namespace fs = std::filesystem;
using kv::commands::Json;
using kvtest::media_bytes;
using kvtest::write_file;

// Packages are written with this key unless a case sets another. pick() puts it into the manifest
// with blanks around it, so an import opens them only if the key is trimmed on the way in.
constexpr const char* kKey = "correct horse battery";
// Lower case on purpose: a claim written as upper(kClaim), which also turns the prefix into "0X",
// has to come back from the catalogue in exactly this form.
const std::string kClaim = "0x" + std::string(64, 'c');

// One proof package the phone hands over.
struct PhoneFile {
  // The name inside the transfer folder, which the manifest entry has to match. It is independent
  // of download_name, the name recorded inside the package.
  std::string name;
  std::string media;
  std::string title = "Harbour";
  std::string description = "Boats at dawn";
  std::string download_name = "IMG_0001.jpg";
  std::string key = kKey;
  // Left empty, the package is written without a proof object, and the imported asset then has no
  // phone_anchor_claim.
  std::optional<Json> proof{};
};

// The cast to unsigned char is needed because std::toupper is undefined for negative values other
// than EOF, and a plain char may be negative.
std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

class PhoneTransfer : public kvtest::KeyedFrameTest {
 protected:
  // The body runs once the base fixture and every member are built, so recorder_ already exists
  // when its events are handed to app_.
  PhoneTransfer() { app_.events = recorder_.events(); }

  // Writes the package into the transfer folder; its media's fingerprint.
  std::string write_package(const PhoneFile& file) {
    // Keeps only the part after the last separator, so "DCIM/100APPLE/IMG_0001.jpg" is read from
    // "IMG_0001.jpg.src" and no subfolders are needed. Without a separator npos + 1 wraps to 0 and
    // the whole name is kept; an empty name gives ".src".
    const fs::path original = media_ / file.download_name.substr(file.download_name.find_last_of("/\\") + 1).append(".src");
    write_file(original, file.media);
    auto options = kvxproof::new_package_options("image/jpeg", file.title, file.description, file.download_name);
    options.unlock_key = file.key;
    // A low count keeps the key derivation short, which matters because each package is derived
    // once for writing and again for opening.
    options.iterations = 1000;
    options.proof = file.proof;
    auto written = kvxproof::write_proof_package(original, transfer_ / file.name, options);
    // An ASSERT_ macro returns without a value and so does not compile in a function that returns
    // a string. A failed write is recorded here, and the caller goes on with an empty fingerprint.
    EXPECT_TRUE(written) << written.error();
    return written ? written->media_sha256 : std::string();
  }

  // Writes the manifest listing `entries` ({name, fingerprint}) and chooses it; the pick's answer.
  std::string pick(const std::vector<std::pair<std::string, std::string>>& entries, const std::string& name = "transfer.json") {
    // Only the manifest's copy of the key is padded; the packages themselves are sealed with the
    // bare kKey.
    Json manifest = {{"version", 1}, {"key", std::string("  ") + kKey + " "}, {"files", Json::array()}};
    for (const auto& [file, fingerprint] : entries) manifest["files"].push_back({{"name", file}, {"fingerprint", fingerprint}});
    // The manifest lies beside the packages because the import looks for the listed names in the
    // transfer folder.
    write_file(transfer_ / name, manifest.dump());
    return pick_file(transfer_ / name);
  }
  // Queues the path as the open dialog's next answer before running the command, since the command
  // asks the dialog while it runs. A test that needs a damaged or odd manifest writes it itself
  // and comes in here instead of through pick().
  std::string pick_file(const fs::path& path) {
    script_.open_answers.push_back(std::vector<fs::path>{path});
    return call("pick_phone_transfer");
  }
  // For imports that must answer with a result, even one that lists failures. Parsing runs with
  // exceptions off, so an answer that is not JSON gives a discarded value and the caller's own
  // expectations fail. Tests that expect an error use call() directly.
  Json import() {
    const std::string answer = call("import_phone_transfer");
    EXPECT_EQ(answer.rfind("error: ", 0), std::string::npos) << answer;
    return Json::parse(answer, nullptr, false);
  }
  // The file must still exist, since fs::canonical throws otherwise; build expected paths before
  // the transfer files are removed. Resolving links matters where the temporary folder is itself
  // reached through one.
  std::string canonical(const fs::path& path) { return fs::canonical(path).string(); }
  // Loads the catalogue from the root again on each call, so a test sees what an import left in
  // the store. A failed load is recorded and gives an empty index.
  kv::catalogue::ArchiveIndex index() {
    auto loaded = kv::catalogue::load_index(kvtest::current_root());
    EXPECT_TRUE(loaded) << loaded.error();
    return loaded ? *loaded : kv::catalogue::ArchiveIndex{};
  }
  // The pointer points into the index passed in, so the caller has to keep that index in a
  // variable while it uses the result. Null when no asset has the fingerprint.
  const kv::catalogue::Asset* asset_with(const kv::catalogue::ArchiveIndex& index, const std::string& sha) {
    for (const auto& asset : index.assets) {
      if (asset.sha256 == sha) return &asset;
    }
    return nullptr;
  }
  // Lists the import's working folders under the test's own TMPDIR. Empty after an import means
  // that no folder with decrypted media was left behind.
  std::vector<std::string> phone_folders() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(temp_.path())) {
      if (entry.path().filename().string().rfind("kvw-phone-", 0) == 0) names.push_back(entry.path().filename());
    }
    return names;
  }

  kv::platform::RecordingEvents recorder_;
  // A member and not a return value, because the lambda that fills it uses ASSERT_EQ and must
  // therefore return void.
  std::uint64_t derivations_ = 0;
  kvtest::TempDir transfer_;
  kvtest::TempDir media_;
  kvtest::TempDir temp_;
  // Must stay declared after temp_: members are built in order of declaration, and this one reads
  // temp_'s path. It is also destroyed first, while that folder still exists.
  kvtest::Environment temp_environment_{{"TMPDIR", temp_.path().c_str()}};
};

// Runs the whole path once: three listed packages, two of them with the same media, then the
// stored records, then the clean-up after some of the files have changed.
TEST_F(PhoneTransfer, ImportsSealsMarksAndThenRemovesTheTransfer) {
  // The title is 101 characters with its trailing blank and has to come back as 80. The
  // description's line break has to survive, and the recorded name carries a folder path of which
  // only the last part is kept.
  const std::string first = write_package({"IMG_0001.kvxproof", media_bytes(30000, 1), std::string(100, 't') + " ",
                                           "Line one\r\nline two", "DCIM/100APPLE/IMG_0001.jpg", kKey, Json{{"chain_tx_hash", upper(kClaim)}}});
  // The same size and seed as the first package give the same media and so the same SHA-256. Its
  // entry is answered as already present, although the first copy went in during this very import.
  const std::string again = write_package({"IMG_0001 copy.kvxproof", media_bytes(30000, 1)});
  // With no recorded name the asset is stored as "media.bin", and an empty title is stored as no
  // title.
  const std::string unnamed = write_package({"b.kvxproof", media_bytes(20000, 2), "", "", ""});
  // The first fingerprint is in upper case with blanks and a tab around it, and still has to match
  // the lower-case digest of the media.
  ASSERT_EQ(pick({{"IMG_0001.kvxproof", "  " + upper(first) + "\t"}, {"IMG_0001 copy.kvxproof", first}, {"b.kvxproof", unnamed}}),
            "3");
  EXPECT_EQ(script_.opened.back().title, "Import from phone");
  ASSERT_EQ(script_.opened.back().filters.size(), 1u);
  EXPECT_EQ(script_.opened.back().filters[0].name, "Phone transfer");
  EXPECT_EQ(script_.opened.back().filters[0].extensions, std::vector<std::string>{"json"});

  const std::string answer = call("import_phone_transfer");
  // The manifest comes first, then the packages in the order they are listed. The duplicate is
  // included, since it is a transfer file to remove as well.
  const Json paths = {canonical(transfer_ / "transfer.json"), canonical(transfer_ / "IMG_0001.kvxproof"),
                      canonical(transfer_ / "IMG_0001 copy.kvxproof"), canonical(transfer_ / "b.kvxproof")};
  // Compares the raw text and not parsed JSON, so the order of the keys is pinned too.
  EXPECT_EQ(answer, R"({"imported":[")" + first + R"(",")" + unnamed + R"("],"alreadyPresent":[")" + first +
                        R"("],"failed":[],"transferPaths":)" + paths.dump() + "}");
  EXPECT_TRUE(phone_folders().empty());

  const auto catalogue = index();
  const auto* sealed = asset_with(catalogue, first);
  ASSERT_NE(sealed, nullptr);
  EXPECT_EQ(sealed->filename, "IMG_0001.jpg");
  EXPECT_EQ(sealed->source, "kestrelshot");
  EXPECT_EQ(sealed->title, std::string(80, 't'));
  EXPECT_EQ(sealed->description, "Line one\r\nline two");
  EXPECT_EQ(sealed->phone_anchor_claim, kClaim);
  const auto* plain = asset_with(catalogue, unnamed);
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(plain->filename, "media.bin");
  EXPECT_FALSE(plain->title);
  EXPECT_FALSE(plain->phone_anchor_claim);
  // Both went to "From iPhone" in Home's "General".
  EXPECT_EQ(sealed->archive_id, plain->archive_id);
  const auto archive = std::find_if(catalogue.archives.begin(), catalogue.archives.end(),
                                    [&](const auto& a) { return a.id == sealed->archive_id; });
  ASSERT_NE(archive, catalogue.archives.end());
  EXPECT_EQ(archive->name, "From iPhone");
  const auto collection = std::find_if(catalogue.collections.begin(), catalogue.collections.end(),
                                       [&](const auto& c) { return c.id == archive->collection_id; });
  ASSERT_NE(collection, catalogue.collections.end());
  EXPECT_EQ(collection->name, "General");
  EXPECT_EQ(collection->library_id, catalogue.libraries.front().id);

  // The clean-up skips a file replaced by a link and one moved out of the folder.
  fs::rename(transfer_ / "b.kvxproof", media_ / "b.kvxproof");
  fs::rename(transfer_ / "IMG_0001 copy.kvxproof", media_ / "copy.kvxproof");
  fs::create_symlink(media_ / "copy.kvxproof", transfer_ / "IMG_0001 copy.kvxproof");
  write_file(transfer_ / "unlisted.kvxproof", "x");
  // Four paths were recorded. The missing package and the link are passed over, which leaves the
  // manifest and IMG_0001.kvxproof, hence 2. The unlisted package was never recorded and stays.
  EXPECT_EQ(call("remove_transfer_files"), "2");
  EXPECT_FALSE(fs::exists(transfer_ / "transfer.json"));
  EXPECT_FALSE(fs::exists(transfer_ / "IMG_0001.kvxproof"));
  EXPECT_TRUE(fs::is_symlink(transfer_ / "IMG_0001 copy.kvxproof"));
  EXPECT_TRUE(fs::exists(media_ / "copy.kvxproof"));
  EXPECT_TRUE(fs::exists(media_ / "b.kvxproof"));
  EXPECT_TRUE(fs::exists(transfer_ / "unlisted.kvxproof"));
  // The first clean-up used up the finished import, so a second call has nothing to work on, even
  // though some transfer files remain.
  EXPECT_EQ(call("remove_transfer_files"), "error: There is no finished phone import to clean up.");
}

// The second entry carries the first package's fingerprint, so the package opens with the key but
// its media does not match.
TEST_F(PhoneTransfer, ProgressShowsEveryFileAndAFailureKeepsTheTransfer) {
  const std::string one = write_package({"one.kvxproof", media_bytes(5000, 1)});
  write_package({"two.kvxproof", media_bytes(5000, 2)});
  const std::string three = write_package({"three.kvxproof", media_bytes(5000, 3)});
  ASSERT_EQ(pick({{"one.kvxproof", one}, {"two.kvxproof", one}, {"three.kvxproof", three}}), "3");
  const Json result = import();
  EXPECT_EQ(result["failed"], Json::parse(R"([{"name":"two.kvxproof","reason":"The file does not match the fingerprint in the transfer."}])"));
  EXPECT_EQ(result["imported"], Json({one, three}));

  std::vector<std::string> shown;
  for (const auto& payload : recorder_.payloads_of("phone-import-progress")) shown.push_back(payload.dump());
  // "done" is the place of the file being worked on, counted from 1, and moves on past a failed
  // file. two.kvxproof has no "storing" event because it fails while being checked, and the
  // closing event has an empty file name.
  EXPECT_EQ(shown, (std::vector<std::string>{
                       R"({"filename":"one.kvxproof","done":1,"total":3,"step":"checking"})",
                       R"({"filename":"one.kvxproof","done":1,"total":3,"step":"storing"})",
                       R"({"filename":"two.kvxproof","done":2,"total":3,"step":"checking"})",
                       R"({"filename":"three.kvxproof","done":3,"total":3,"step":"checking"})",
                       R"({"filename":"three.kvxproof","done":3,"total":3,"step":"storing"})",
                       R"({"filename":"","done":3,"total":3,"step":"done"})",
                   }));
  // One failed file is enough to refuse the clean-up, so the packages that did go in also stay in
  // the transfer folder.
  EXPECT_EQ(call("remove_transfer_files"), "error: There is no finished phone import to clean up.");
  EXPECT_TRUE(fs::exists(transfer_ / "one.kvxproof"));
  // The transfer was taken by the import: it must be chosen again.
  EXPECT_EQ(call("import_phone_transfer"), "error: Choose the phone transfer file first.");
}

TEST_F(PhoneTransfer, EachFileThatCannotBeTakenIsReportedWithItsReason) {
  const std::string good = write_package({"good.kvxproof", media_bytes(4000, 1)});
  // The fingerprint is the right one, so the different key is the only reason left for this
  // package to fail.
  const std::string locked = write_package({"locked.kvxproof", media_bytes(4000, 2), "t", "d", "x.jpg", "another key"});
  write_package({"other.kvxproof", media_bytes(4000, 3)});
  // The link leads to a package that would import under its own name, so only its being a link can
  // be the cause of the refusal.
  fs::create_symlink(transfer_ / "good.kvxproof", transfer_ / "link.kvxproof");
  fs::create_directory(transfer_ / "folder.kvxproof");
  // Nobody writes to this pipe, so a plain blocking open for reading would hang the import.
  ASSERT_EQ(::mkfifo((transfer_ / "pipe.kvxproof").c_str(), 0600), 0);
  const std::string socket_path = (transfer_ / "socket.kvxproof").string();
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // string::copy writes no terminator; the zeroed address and the byte left free supply it. The
  // temporary folder's path has to be short enough for the whole name to fit in sun_path.
  socket_path.copy(address.sun_path, sizeof address.sun_path - 1);
  // Binding is what creates the socket's entry in the folder. Closing the descriptor later does
  // not remove that entry.
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  fs::create_directory(media_ / "elsewhere");
  // "sub" really exists here, as a link out of the transfer folder, yet "sub/good.kvxproof" is
  // refused for its form and not as missing or as a link.
  fs::create_symlink(media_ / "elsewhere", transfer_ / "sub");

  // All cases are entries of one transfer, and the last is the one that goes in, so it also shows
  // that fifteen failures before it do not stop the import. Cases about the name or the kind of
  // file carry the good fingerprint, so that the fingerprint cannot be the cause.
  const struct {
    std::string name;
    std::string fingerprint;
    std::string reason;  // empty: imported
  } cases[] = {
      {"../good.kvxproof", good, "../good.kvxproof is not a plain .kvxproof file name, so it was not imported."},
      {"sub\\good.kvxproof", good, "sub\\good.kvxproof is not a plain .kvxproof file name, so it was not imported."},
      {"sub/good.kvxproof", good, "sub/good.kvxproof is not a plain .kvxproof file name, so it was not imported."},
      {"C:good.kvxproof", good, "C:good.kvxproof is not a plain .kvxproof file name, so it was not imported."},
      {"good.KVXPROOF", good, "good.KVXPROOF is not a plain .kvxproof file name, so it was not imported."},
      {".kvxproof", good, ".kvxproof is not a plain .kvxproof file name, so it was not imported."},
      {"", good, " is not a plain .kvxproof file name, so it was not imported."},
      {"x.kvxproof", good, "x.kvxproof is missing from the transfer folder."},
      {"link.kvxproof", good, "link.kvxproof is a link, so it was not imported."},
      {"folder.kvxproof", good, "folder.kvxproof is missing from the transfer folder."},
      {"pipe.kvxproof", good, "pipe.kvxproof is missing from the transfer folder."},
      {"socket.kvxproof", good, "socket.kvxproof is missing from the transfer folder."},
      {"good.kvxproof", "not a digest", "The fingerprint in the transfer file is not a SHA-256 digest."},
      {"locked.kvxproof", locked, "The unlock key does not open this proof package."},
      {"other.kvxproof", good, "The file does not match the fingerprint in the transfer."},
      {"good.kvxproof", good, ""},
  };
  std::vector<std::pair<std::string, std::string>> entries;
  Json failed = Json::array();
  for (const auto& c : cases) {
    entries.emplace_back(c.name, c.fingerprint);
    if (!c.reason.empty()) failed.push_back({{"name", c.name}, {"reason", c.reason}});
  }
  // Choosing only counts the entries: all 16 are accepted here, bad names included, and it is the
  // import that judges them one by one.
  ASSERT_EQ(pick(entries), std::to_string(entries.size()));
  const Json result = import();
  EXPECT_EQ(result["failed"], failed);
  EXPECT_EQ(result["imported"], Json({good}));
  // Only files that passed the location checks are named, whether or not they then went in.
  EXPECT_EQ(result["transferPaths"], Json({canonical(transfer_ / "transfer.json"), canonical(transfer_ / "good.kvxproof"),
                                          canonical(transfer_ / "locked.kvxproof"), canonical(transfer_ / "other.kvxproof"),
                                          canonical(transfer_ / "good.kvxproof")}));
  EXPECT_TRUE(phone_folders().empty());
  EXPECT_EQ(index().assets.size(), 1u);
  ::close(sock);
}

TEST_F(PhoneTransfer, ChoosingChecksTheManifestAndKeepsTheLastGoodOne) {
  // No value stands for a dialog that was closed without a choice; the command answers null and
  // nothing becomes pending.
  script_.open_answers.push_back(std::nullopt);
  EXPECT_EQ(call("pick_phone_transfer"), "null");
  EXPECT_EQ(call("import_phone_transfer"), "error: Choose the phone transfer file first.");

  const std::string fingerprint = write_package({"a.kvxproof", media_bytes(3000, 1)});
  ASSERT_EQ(pick({{"a.kvxproof", fingerprint}}, "good.json"), "1");

  // The fingerprints are not digests, which does no harm here because choosing does not check
  // them.
  auto file_list = [](std::size_t count) {
    Json files = Json::array();
    for (std::size_t i = 0; i < count; ++i) files.push_back({{"name", "f" + std::to_string(i) + ".kvxproof"}, {"fingerprint", "x"}});
    return files;
  };
  // Versions 0 and 2 get the same answer, so only 1 is accepted. A key of blanks counts as no key,
  // and a missing "files" is answered differently from an empty one.
  const struct {
    Json manifest;
    std::string answer;
  } cases[] = {
      {{{"version", 0}, {"key", "k"}, {"files", file_list(1)}}, "error: This transfer was made by a newer Kestrelshot."},
      {{{"version", 2}, {"key", "k"}, {"files", file_list(1)}}, "error: This transfer was made by a newer Kestrelshot."},
      {{{"version", 1}, {"key", "   "}, {"files", file_list(1)}}, "error: This transfer has no unlock key."},
      {{{"version", 1}, {"key", "k"}, {"files", file_list(0)}}, "error: This transfer has no files."},
      {{{"version", 1}, {"key", "k"}, {"files", file_list(1001)}},
       "error: This transfer lists 1001 files. Import at most 1000 files at a time; split the transfer on the phone and try again."},
      {{{"version", 1}, {"key", "k"}}, "error: This is not a Kestrelshot phone transfer."},
  };
  for (const auto& c : cases) {
    // The same path is written anew for each case, so each pick has to read the file again.
    write_file(transfer_ / "bad.json", c.manifest.dump());
    EXPECT_EQ(pick_file(transfer_ / "bad.json"), c.answer);
  }
  // Opening a FIFO that has no writer blocks by default, so an answer at all shows that choosing
  // does not wait on one.
  const fs::path fifo = transfer_ / "pipe.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(pick_file(fifo).rfind("error: The transfer file could not be read: ", 0), 0u);
  const fs::path huge = transfer_ / "huge.json";
  write_file(huge, "");
  // Extends the empty file to 16,777,217 bytes, one more than 16 MiB, without writing that much
  // data.
  ASSERT_EQ(::truncate(huge.c_str(), (16 << 20) + 1), 0);
  EXPECT_EQ(pick_file(huge), "error: This is not a Kestrelshot phone transfer.");
  EXPECT_EQ(pick_file(transfer_ / "missing.json"), "error: Choose this file again with Open or drag it onto the window.");

  // The good choice is still the pending one.
  const Json result = import();
  // The first path is the manifest that was imported: good.json, and not one of the files refused
  // after it.
  EXPECT_EQ(result["transferPaths"][0], canonical(transfer_ / "good.json"));
  EXPECT_EQ(result["imported"], Json({fingerprint}));

  // The upper bound itself is allowed: 1000 entries pass where 1001 were refused above.
  write_file(transfer_ / "many.json", Json({{"version", 1}, {"key", "k"}, {"files", file_list(1000)}}).dump());
  EXPECT_EQ(pick_file(transfer_ / "many.json"), "1000");
}

TEST_F(PhoneTransfer, TheGeneralCollectionIsFoundByTheCatalogueRuleWhenHomeHasNone) {
  const std::string fingerprint = write_package({"a.kvxproof", media_bytes(3000, 1)});
  const auto root = kvtest::current_root();
  // Renaming every collection leaves Home without a "General". The only match left is "GENERAL" in
  // another library, so it is found only if case is ignored and the search goes beyond Home.
  kvtest::change_catalogue(root, [&](kv::catalogue::ArchiveIndex& index) {
    for (auto& collection : index.collections) collection.name = "Family";
    index.libraries.push_back(kv::catalogue::new_library("Work", 1));
    // libraries.back() is the library pushed just before, so these two steps have to stay in this
    // order.
    index.collections.push_back(kv::catalogue::new_collection("col-work", "GENERAL", index.libraries.back().id));
  });
  ASSERT_EQ(pick({{"a.kvxproof", fingerprint}}), "1");
  EXPECT_EQ(import()["imported"], Json({fingerprint}));
  const auto catalogue = index();
  const auto archive = std::find_if(catalogue.archives.begin(), catalogue.archives.end(),
                                    [&](const auto& a) { return a.id == catalogue.assets.front().archive_id; });
  ASSERT_NE(archive, catalogue.archives.end());
  EXPECT_EQ(archive->name, "From iPhone");
  EXPECT_EQ(archive->collection_id, "col-work");
}

TEST_F(PhoneTransfer, ARerunAddsThePhoneMarksThatASealedFileLacks) {
  // The claim is given under "anchor" here, where the first test uses "chain_tx_hash"; both end up
  // in phone_anchor_claim.
  const std::string fingerprint = write_package({"a.kvxproof", media_bytes(3000, 1), "Title", "Text", "a.jpg", kKey,
                                                 Json{{"anchor", kClaim}}});
  ASSERT_EQ(pick({{"a.kvxproof", fingerprint}}), "1");
  EXPECT_EQ(import()["imported"], Json({fingerprint}));
  // As an import killed between the seal and the marks leaves it.
  kvtest::change_catalogue(kvtest::current_root(), [](kv::catalogue::ArchiveIndex& index) {
    // Only the marks go. The record and its SHA-256 stay, which is how the second import
    // recognises the file as already sealed.
    index.assets.front().source.reset();
    index.assets.front().title.reset();
    index.assets.front().phone_anchor_claim.reset();
  });
  ASSERT_EQ(pick({{"a.kvxproof", fingerprint}}), "1");
  const Json rerun = import();
  // Filling in the missing marks does not make the file count as imported.
  EXPECT_EQ(rerun["alreadyPresent"], Json({fingerprint}));
  EXPECT_EQ(rerun["imported"], Json::array());
  const auto catalogue = index();
  ASSERT_EQ(catalogue.assets.size(), 1u);
  EXPECT_EQ(catalogue.assets.front().source, "kestrelshot");
  EXPECT_EQ(catalogue.assets.front().title, "Title");
  EXPECT_EQ(catalogue.assets.front().phone_anchor_claim, kClaim);
}

// What an import killed between its seals and the write of their records leaves: a journal naming
// three whole packages with their records and one package whose seal stopped part-way. The next
// import adopts the three (their files are already present, newest first as sealing puts them), and
// removes the fourth, sealing its file afresh; no journal and no unnamed package folder is left.
TEST_F(PhoneTransfer, ARerunAdoptsTheWholePackagesAKilledImportLeftAndRemovesTheRest) {
  // A first, ordinary import creates the Archive that the hand-made packages below are sealed
  // into, and gives the final order an oldest entry.
  const std::string first = write_package({"z.kvxproof", media_bytes(3000, 9), "T", "D", "z.jpg"});
  ASSERT_EQ(pick({{"z.kvxproof", first}}), "1");
  ASSERT_EQ(import()["imported"], Json({first}));
  const kv::catalogue::Root root = kvtest::current_root();
  const std::string archive_id = index().assets.front().archive_id;
  auto target = kv::vault::find_seal_target(index(), archive_id);
  ASSERT_TRUE(target) << target.error();

  std::vector<std::pair<std::string, std::string>> listed;
  std::vector<std::string> ids;
  {
    auto journal = kv::backup::PhoneJournal::create(root.app_data);
    ASSERT_TRUE(journal) << journal.error();
    const kv::vault::SealServices services{app_.credential_store, {}, {}};
    for (int i = 0; i < 4; ++i) {
      const std::string name = "p" + std::to_string(i);
      const std::string media = media_bytes(3000, static_cast<unsigned>(i + 1));
      listed.emplace_back(name + ".kvxproof", write_package({name + ".kvxproof", media, "Title " + name, "D", name + ".jpg"}));
      ids.push_back(kv::platform::new_uuid_v4());
      // The id is put in the journal before anything is written to its folder, so a seal that
      // stops part-way still leaves a folder the journal names.
      ASSERT_TRUE(journal->planned(ids.back(), archive_id));
      if (i == 3) {
        // The fourth package has a planned entry and a folder, but no sealed record, which is what
        // marks it as unfinished.
        write_file(root.folder / "assets" / ids.back() / "original.kvxproof", "part of a sealed original");
        continue;
      }
      write_file(media_ / (name + ".jpg"), media);
      auto sealed = kv::vault::seal_package(services, root, media_ / (name + ".jpg"), ids.back(), *target, {}, std::nullopt);
      ASSERT_TRUE(sealed) << sealed.error();
      // The marks go onto the record before it is journalled, because the adopted asset is
      // expected to show the title from the journal's record.
      sealed->asset.source = "kestrelshot";
      sealed->asset.title = "Title " + name;
      ASSERT_TRUE(journal->sealed(sealed->asset));
    }
    journal->keep();  // as a killed import leaves it
  }

  ASSERT_EQ(pick(listed), "4");
  const Json result = import();
  // The adopted packages are in the catalogue by the time their files are checked, so the files
  // count as already present; only the fourth is sealed by this import.
  EXPECT_EQ(result["alreadyPresent"], Json({listed[0].second, listed[1].second, listed[2].second}));
  EXPECT_EQ(result["imported"], Json({listed[3].second}));
  EXPECT_EQ(result["failed"], Json::array());

  const auto catalogue = index();
  std::vector<std::string> order;
  for (const auto& asset : catalogue.assets) order.push_back(asset.sha256);
  // p3 was sealed last and comes first, then the adopted p2, p1 and p0, then the file from the
  // ordinary import.
  EXPECT_EQ(order, (std::vector<std::string>{listed[3].second, listed[2].second, listed[1].second, listed[0].second, first}));
  for (int i = 0; i < 3; ++i) {
    // For i = 0 this is assets[3], p0; for i = 2 it is assets[1], p2. The matching ids show that
    // the packages themselves were adopted and not sealed again under new ids.
    EXPECT_EQ(catalogue.assets[3 - i].id, ids[i]);
    EXPECT_EQ(catalogue.assets[3 - i].title, "Title p" + std::to_string(i));
  }
  EXPECT_FALSE(fs::exists(root.folder / "assets" / ids[3]));
  std::size_t folders = 0;
  for (const auto& entry : fs::directory_iterator(root.folder / "assets")) folders += entry.is_directory() ? 1 : 0;
  // Five assets and five folders: a leftover folder that no record names would make the first
  // number larger.
  EXPECT_EQ(folders, catalogue.assets.size());
  EXPECT_TRUE(fs::is_empty(root.app_data / kv::backup::kPhoneJournalFolder));
}

// The records of an import go into index.json with one write per batch, and each load after a write
// starts from what was written: index.json is read as often for six files as for one.
TEST_F(PhoneTransfer, AnImportReadsIndexJsonAsOftenForSixFilesAsForOne) {
  // Kept outside the lambda so that names and seeds go on from one call to the next. Repeated
  // media would be answered as already present and not as imported.
  int next = 0;
  auto reads_of_import = [&](int files) {
    std::vector<std::pair<std::string, std::string>> entries;
    for (int i = 0; i < files; ++i, ++next) {
      const std::string name = "f" + std::to_string(next);
      entries.emplace_back(name + ".kvxproof", write_package({name + ".kvxproof", media_bytes(3000, next + 1), "T", "D", name + ".jpg"}));
    }
    EXPECT_EQ(pick(entries), std::to_string(files));
    // Taken after the packages are written and the manifest is chosen, so the difference covers
    // the import alone.
    const auto before = kv::catalogue::index_file_reads();
    EXPECT_EQ(import()["imported"].size(), static_cast<std::size_t>(files));
    return kv::catalogue::index_file_reads() - before;
  };
  reads_of_import(1);  // makes the phone's Archive
  const auto one = reads_of_import(1);
  // Compares with the one-file import and not with a fixed number, so a change in how often an
  // import reads the index is fine as long as it does not grow with the files.
  EXPECT_EQ(reads_of_import(6), one);
  // The three imports brought in 1 + 1 + 6 files.
  EXPECT_EQ(index().assets.size(), 8u);
}

// A transfer that lists one proof many times opens it with a key derived once, however many times
// it is listed: the key derivation is the slow part of opening it.
TEST_F(PhoneTransfer, AProofListedManyTimesHasItsKeyDerivedOnce) {
  // Imported once up front, so that both measured runs meet an asset that is already sealed and
  // differ only in how often it is listed.
  const std::string fingerprint = write_package({"a.kvxproof", media_bytes(3000, 1)});
  ASSERT_EQ(pick({{"a.kvxproof", fingerprint}}), "1");
  EXPECT_EQ(import()["imported"], Json({fingerprint}));

  auto derivations_of_import = [&](std::size_t listed) {
    ASSERT_EQ(pick(std::vector<std::pair<std::string, std::string>>(listed, {"a.kvxproof", fingerprint})),
              std::to_string(listed));
    // Read after the transfer is chosen, so that only the import's own derivations are counted.
    const auto before = kvxproof::pbkdf2_runs();
    EXPECT_EQ(import()["alreadyPresent"].size(), listed);
    derivations_ = kvxproof::pbkdf2_runs() - before;
  };
  derivations_of_import(1);
  const auto once = derivations_;
  derivations_of_import(5);
  EXPECT_EQ(derivations_, once);
}

TEST_F(PhoneTransfer, LeftoversOfGoneImportsAreRemovedWithoutFollowingLinks) {
  const pid_t child = ::fork();
  // _exit ends the child at once, without running exit handlers or flushing buffers copied from
  // the test process, which could otherwise print output twice.
  if (child == 0) ::_exit(0);
  // A failed fork gives -1, which waitpid would take to mean any child and which would then end up
  // in the folder name.
  ASSERT_GT(child, 0);
  ::waitpid(child, nullptr, 0);  // its pid now names no process
  const std::string gone = "kvw-phone-" + std::to_string(child) + "-";
  write_file(temp_ / (gone + "a") / "media.bin", "decrypted");
  kvtest::TempDir outside;
  write_file(outside / "keep.txt", "keep");
  // The link carries the dead process's prefix as well, so it is a candidate for removal;
  // following it would delete keep.txt in a folder the import does not own.
  fs::create_symlink(outside.path(), temp_ / (gone + "link"));
  // The parent of the test process is still running, so a folder with its pid counts as in use and
  // has to be kept.
  const std::string live = "kvw-phone-" + std::to_string(::getppid()) + "-b";
  write_file(temp_ / live / "media.bin", "in use");

  const std::string fingerprint = write_package({"a.kvxproof", media_bytes(3000, 1)});
  ASSERT_EQ(pick({{"a.kvxproof", fingerprint}}), "1");
  import();
  EXPECT_FALSE(fs::exists(temp_ / (gone + "a")));
  EXPECT_TRUE(fs::is_symlink(temp_ / (gone + "link")));
  EXPECT_TRUE(fs::exists(outside / "keep.txt"));
  EXPECT_TRUE(fs::exists(temp_ / live / "media.bin"));
}

// A leftover of a gone import is only ever the user's own: a folder of that name another user owns
// (on a shared temporary folder) is left alone.
TEST_F(PhoneTransfer, LeftoversOfOtherUsersAreNotRemoved) {
  // Giving a file to another user needs privileges that an ordinary account lacks.
  if (::getuid() != 0) GTEST_SKIP() << "only root can give a folder to another user";
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  ::waitpid(child, nullptr, 0);  // its pid now names no process
  const fs::path theirs = temp_ / ("kvw-phone-" + std::to_string(child) + "-theirs");
  write_file(theirs / "media.bin", "someone else's");
  // Done after the file is written, and only to the folder itself. Since root could delete it all
  // the same, its survival shows that the owner was checked, and not that a removal failed.
  ASSERT_EQ(::lchown(theirs.c_str(), 4242, 4242), 0);

  const std::string fingerprint = write_package({"a.kvxproof", media_bytes(3000, 1)});
  ASSERT_EQ(pick({{"a.kvxproof", fingerprint}}), "1");
  import();
  EXPECT_TRUE(fs::exists(theirs / "media.bin"));
}

}  // namespace
