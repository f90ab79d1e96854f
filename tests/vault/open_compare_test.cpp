// Opening a sealed original and comparing a suspect with it, on sealed assets in a real catalogue:
// the verified copy reaches the opener, the side-by-side reading finds the first differing byte
// however the reads are cut, the arguments choose the suspect and refuse what the user did not
// choose, and both player addresses serve their files.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "catalogue/access.h"
#include "catalogue/store.h"
#include "kvxproof/crypto.h"
#include "media/playback.h"
#include "support/media_bytes.h"
#include "support/temp_dir.h"
#include "vault/open_compare.h"
#include "vault/player_get.h"
#include "vault/sealed_asset_fixture.h"

namespace {

namespace fs = std::filesystem;
namespace vault = kv::vault;
using kv::catalogue::Asset;

// ---- The side-by-side reading ----

// A reader over `bytes` that hands out at most `most` bytes per call, cut to a varying length, so a
// piece is rarely filled by one read.
vault::ReadSome short_reader(const std::string& bytes, std::size_t most) {
  // The position and the call count live behind shared pointers, so the lambda can advance them
  // without being mutable, and copies of the reader continue from the same place.
  auto at = std::make_shared<std::size_t>(0);
  auto calls = std::make_shared<std::size_t>(0);
  return [bytes, most, at, calls](std::span<std::uint8_t> piece) -> tl::expected<std::size_t, std::string> {
    // The cut runs from 1 to `most`, which must not be 0. With `most` at 13 the calls allow 1, 8,
    // 2, 9 and 3 bytes. Since it is at least 1, a result of 0 for a non-empty piece means the
    // bytes are used up.
    const std::size_t cut = 1 + (*calls)++ * 7 % most;
    const std::size_t n = std::min({piece.size(), cut, bytes.size() - *at});
    std::copy_n(bytes.data() + *at, n, piece.data());
    *at += n;
    return n;
  };
}

// A reader that gives everything asked for at once.
vault::ReadSome whole_reader(const std::string& bytes) {
  auto at = std::make_shared<std::size_t>(0);
  return [bytes, at](std::span<std::uint8_t> piece) -> tl::expected<std::size_t, std::string> {
    const std::size_t n = std::min(piece.size(), bytes.size() - *at);
    std::copy_n(bytes.data() + *at, n, piece.data());
    *at += n;
    return n;
  };
}

// A reader that fails with `text` once `after` bytes were handed out.
vault::ReadSome failing_reader(const std::string& bytes, std::size_t after, std::string text) {
  // The inner reader holds just the first `after` bytes, and its end is turned into the failure.
  // With 200 bytes and pieces of 64, the reads give 64, 64, 64 and 8 bytes before the error.
  auto inner = whole_reader(bytes.substr(0, after));
  return [inner, text](std::span<std::uint8_t> piece) -> tl::expected<std::size_t, std::string> {
    auto got = inner(piece);
    if (got && *got > 0) return got;
    return tl::make_unexpected(text);
  };
}

TEST(ScanPair, ShortReadsFindTheSameDifferenceAsWholePieces) {
  const std::string base = kvtest::media_bytes(1000, 3);
  std::string changed = base;
  changed[700] ^= 0x01;
  struct Case {
    const char* name;
    std::string original;
    std::string suspect;
    std::optional<std::uint64_t> first_diff;
  };
  // Pieces are 64 bytes: 128 is exactly two of them, 130 ends two bytes into the third, and 700
  // lies 60 bytes into the eleventh. When one side is a prefix of the other, the first difference
  // is the shorter length.
  const Case cases[] = {
      {"equal", base, base, std::nullopt},
      {"one byte changed", base, changed, 700},
      {"suspect ends inside a piece", base, base.substr(0, 130), 130},
      {"suspect ends at a piece boundary", base, base.substr(0, 128), 128},
      {"suspect longer", base, base + "tail", 1000},
      {"original empty", "", base, 0},
      {"both empty", "", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto whole = vault::scan_pair(whole_reader(c.original), whole_reader(c.suspect), 64);
    ASSERT_TRUE(whole) << whole.error();
    EXPECT_EQ(whole->first_diff, c.first_diff);
    // Digests and counts cover the whole of both sides, even past the first difference or after
    // the other side has ended. A scan that stopped at the difference would fail here.
    EXPECT_EQ(whole->original.sha256, kvxproof::sha256_hex(c.original));
    EXPECT_EQ(whole->suspect.sha256, kvxproof::sha256_hex(c.suspect));
    EXPECT_EQ(whole->original.byte_count, c.original.size());
    EXPECT_EQ(whole->suspect.byte_count, c.suspect.size());
    // The two sides cut differently, so their pieces would disagree if a short read ended a piece.
    auto cut = vault::scan_pair(short_reader(c.original, 13), short_reader(c.suspect, 29), 64);
    ASSERT_TRUE(cut) << cut.error();
    EXPECT_EQ(cut->first_diff, c.first_diff);
    EXPECT_EQ(cut->original.sha256, whole->original.sha256);
    EXPECT_EQ(cut->suspect.sha256, whole->suspect.sha256);
  }
}

TEST(ScanPair, AReadFailureEndsTheScanWithItsText) {
  const std::string bytes = kvtest::media_bytes(500, 4);
  // The original is readable to its end, so the error can come from the suspect alone.
  auto suspect_fails = vault::scan_pair(whole_reader(bytes), failing_reader(bytes, 200, "suspect broke"), 64);
  ASSERT_FALSE(suspect_fails);
  EXPECT_EQ(suspect_fails.error(), "suspect broke");
  // Both sides fail in the second piece, after 64 + 36 bytes. The original's text is the one
  // reported, which fixes which side's failure counts first.
  auto both_fail =
      vault::scan_pair(failing_reader(bytes, 100, "original broke"), failing_reader(bytes, 100, "suspect broke"), 64);
  ASSERT_FALSE(both_fail);
  EXPECT_EQ(both_fail.error(), "original broke");
}

TEST(DefaultSuspectName, IsTheFileNameOrSuspect) {
  EXPECT_EQ(vault::default_suspect_name("/home/a/clip 1.mp4"), "clip 1.mp4");
  // The literal is split after \xff because a hex escape would otherwise swallow the following
  // "a". That byte is not valid UTF-8, so the name shows the replacement character U+FFFD in its
  // place.
  EXPECT_EQ(vault::default_suspect_name(fs::path("/tmp/\xff" "a.bin")), "\xEF\xBF\xBD" "a.bin");
  // The root and the empty path have no file name part, so the fixed word is used.
  EXPECT_EQ(vault::default_suspect_name("/"), "suspect");
  EXPECT_EQ(vault::default_suspect_name(""), "suspect");
}

// ---- Comparisons on sealed assets ----

constexpr std::size_t kMediaSize = 3 * 1024 * 1024 + 12345;

// Gives each test its own sealed catalogue, an allow list that starts empty and a folder for
// suspects. Tests seal media, admit a suspect with chosen_file() and run the real comparison
// through compare(), while registered_ shows which files reached the player.
class Comparison : public ::testing::Test {
 protected:
  // The player of this test program, started on a free port; every call is recorded.
  vault::CompareServices services() {
    // The lambda keeps a pointer to the fixture, so the services must not outlive the test. The
    // file is noted before the player is asked, so a registration that fails is recorded too.
    return {store_, allow_, [this](const fs::path& file, kv::platform::SharedFolderHold hold) {
              registered_.push_back(file);
              return kv::media::register_playback(file, 0, std::move(hold));
            }};
  }

  // A file outside every read root, admitted as if the user had chosen it.
  fs::path chosen_file(const std::string& name, const std::string& bytes) {
    const fs::path path = suspects_ / name;
    kvtest::write_file(path, bytes);
    kv::catalogue::allow_read(allow_, path);
    return path;
  }

  tl::expected<vault::OriginalComparison, std::string> compare(const Asset& asset, std::optional<std::string> path,
                                                               std::optional<std::string> suspect_asset = {}) {
    // Just the id of `asset` is passed on, so the task has to look up the record in the catalogue.
    // Changes made with change_record() therefore count, although the test's own Asset still holds
    // the values from sealing.
    return vault::compare_with_original_task(services(), sealed_.root(), asset.id, path, suspect_asset);
  }

  // Rewrites the catalogue record of `asset` with `change`.
  template <typename Change>
  void change_record(const Asset& asset, Change change) {
    // Goes through the stored index and leaves the sealed package alone, which is how a test makes
    // the record and the media disagree.
    auto index = kv::catalogue::load_index(sealed_.root());
    ASSERT_TRUE(index) << index.error();
    for (Asset& candidate : index->assets) {
      if (candidate.id == asset.id) change(candidate);
    }
    ASSERT_TRUE(kv::catalogue::write_index(sealed_.root(), *index));
  }

  kvtest::SealedCatalogue sealed_;
  // Initialised from sealed_, so it must stay declared after it: members are built in the order of
  // their declaration.
  kv::platform::CredentialStore store_ = sealed_.store();
  kv::catalogue::ReadAllowList allow_;
  kvtest::TempDir suspects_;
  // Files in the order the player was asked to serve them: the original's copy first, then the
  // suspect.
  std::vector<fs::path> registered_;
};

TEST_F(Comparison, FindsTheFirstDifferenceAndTheSizes) {
  const std::string media = kvtest::media_bytes(kMediaSize, 7);
  const Asset full = sealed_.seal(media, kvtest::asset_named("clip.mp4"));
  // This original ends at 2 MiB, so the last case below tests a suspect that is longer than the
  // original and equal to it up to there.
  const Asset cut = sealed_.seal(media.substr(0, 2097152), kvtest::asset_named("cut.mp4"));
  std::string changed = media;
  changed[3000000] ^= 0x40;
  struct Case {
    const char* name;
    const Asset& base;
    std::string suspect;
    bool match;
    std::optional<std::uint64_t> first_diff;
  };
  const Case cases[] = {
      {"identical", full, media, true, std::nullopt},
      {"one byte changed at 3,000,000", full, changed, false, 3000000},
      {"cut after 1,000 bytes", full, media.substr(0, 1000), false, 1000},
      {"bytes appended", full, media + "appended", false, kMediaSize},
      {"the original cut at 2 MiB against the full one", cut, media, false, 2097152},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same name is written again for each case, so the suspect's name stays fixed while its
    // content changes.
    const fs::path suspect = chosen_file("suspect.bin", c.suspect);
    auto result = compare(c.base, suspect.string());
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->match, c.match);
    EXPECT_EQ(result->first_diff, c.first_diff);
    // The original is judged against its own record, so it stays ok in the cases where the suspect
    // differs.
    EXPECT_TRUE(result->original_ok);
    EXPECT_EQ(result->original_sha256, c.base.sha256);
    // `expected` and `original_sha256` are equal here because the record holds a lower-case
    // digest; the next test shows where they part.
    EXPECT_EQ(result->expected, c.base.sha256);
    EXPECT_EQ(result->actual, kvxproof::sha256_hex(c.suspect));
    EXPECT_EQ(result->expected_size, c.base.byte_size);
    EXPECT_EQ(result->actual_size, c.suspect.size());
    EXPECT_EQ(result->filename, c.base.filename);
    EXPECT_EQ(result->suspect_name, "suspect.bin");
    EXPECT_EQ(result->media_kind, c.base.media_kind);
    EXPECT_EQ(result->mime_type, c.base.mime_type);
    EXPECT_EQ(result->sealed_at, c.base.sealed_at);
    EXPECT_EQ(result->seal_status, c.base.seal_status);
    EXPECT_EQ(result->note,
              "This seal records the file digest. It does not describe the scene and it does not attest hardware.");
  }
}

TEST_F(Comparison, TheRecordDecidesWhetherTheOriginalIsOk) {
  const std::string media = kvtest::media_bytes(5000, 8);
  const std::string digest = kvxproof::sha256_hex(media);
  // Both assets seal the same bytes, and the suspect below has them too. Whatever differs in the
  // results comes from the changed records.
  const Asset wrong_size = sealed_.seal(media, kvtest::asset_named("a.jpg"));
  const Asset upper_case = sealed_.seal(media, kvtest::asset_named("b.jpg"));
  change_record(wrong_size, [](Asset& record) { record.byte_size += 1; });
  std::string upper = digest;
  // The parameter is an unsigned char because std::toupper is undefined for negative values, which
  // a plain char can have.
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  change_record(upper_case, [&](Asset& record) { record.sha256 = upper; });
  const fs::path suspect = chosen_file("same.jpg", media);

  // A byteSize that disagrees with the sealed media: the copy is not ok, and its own digest is shown.
  auto disagreeing = compare(wrong_size, suspect.string());
  ASSERT_TRUE(disagreeing) << disagreeing.error();
  EXPECT_FALSE(disagreeing->original_ok);
  // Equal contents are not enough for a match: the original must also agree with its record. Here
  // the record says 5001 bytes and the media has 5000, so match is false although no differing
  // byte exists.
  EXPECT_FALSE(disagreeing->match);
  EXPECT_EQ(disagreeing->original_sha256, digest);
  EXPECT_EQ(disagreeing->expected_size, media.size() + 1);
  EXPECT_EQ(disagreeing->first_diff, std::nullopt) << "the contents are the same";

  // A digest stored in upper case: compared in lower case, shown as stored.
  auto upper_stored = compare(upper_case, suspect.string());
  ASSERT_TRUE(upper_stored) << upper_stored.error();
  EXPECT_TRUE(upper_stored->match);
  EXPECT_EQ(upper_stored->expected, digest);
  EXPECT_EQ(upper_stored->original_sha256, upper);
}

TEST_F(Comparison, TheArgumentsChooseTheSuspect) {
  const Asset base = sealed_.seal(kvtest::media_bytes(4000, 9), kvtest::asset_named("base.png"));
  const std::string other_media = kvtest::media_bytes(4000, 10);
  const Asset other = sealed_.seal(other_media, kvtest::asset_named("other.png"));
  const fs::path chosen = chosen_file("chosen.png", "chosen bytes");
  // This path is neither created nor admitted, so the comparison below would fail if it looked at
  // the path at all.
  const std::string not_chosen = (suspects_ / "never-chosen.png").string();

  // A suspect asset wins over any path, even one the user never chose.
  auto by_asset = compare(base, not_chosen, other.id);
  ASSERT_TRUE(by_asset) << by_asset.error();
  EXPECT_EQ(by_asset->suspect_name, "other.png");
  EXPECT_EQ(by_asset->actual, kvxproof::sha256_hex(other_media));
  EXPECT_EQ(by_asset->first_diff, 0u);

  // An empty suspect asset id counts as absent, so the path decides.
  auto by_path = compare(base, chosen.string(), "");
  ASSERT_TRUE(by_path) << by_path.error();
  EXPECT_EQ(by_path->suspect_name, "chosen.png");
  EXPECT_EQ(by_path->actual_size, 12u);

  struct Refusal {
    const char* name;
    std::string asset_id;
    std::optional<std::string> path;
    std::optional<std::string> suspect_asset;
    std::string error;
  };
  // A suspect asset that cannot be found is an error even when an admitted path is given: the
  // comparison does not fall back to the path. Empty strings are treated like absent arguments.
  const Refusal refusals[] = {
      {"unknown suspect asset with a path", base.id, chosen.string(), "00000000-0000-4000-8000-000000000000",
       "The suspect file is not in this Archive."},
      {"suspect asset id a page may not send", base.id, chosen.string(), "../x", "The suspect file is not in this Archive."},
      {"both absent", base.id, std::nullopt, std::nullopt, "Choose a file to compare."},
      {"both empty", base.id, "", "", "Choose a file to compare."},
      {"unknown asset", "00000000-0000-4000-8000-000000000000", chosen.string(), std::nullopt,
       "The package is not in this Archive."},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    // Calls the task directly because compare() takes its id from a sealed asset, and one case
    // needs an id that the catalogue does not hold.
    auto result = vault::compare_with_original_task(services(), sealed_.root(), r.asset_id, r.path, r.suspect_asset);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), r.error);
  }
}

TEST_F(Comparison, APathTheUserDidNotChooseIsRefusedBeforeAnythingIsRead) {
  const Asset base = sealed_.seal(kvtest::media_bytes(4000, 11), kvtest::asset_named("base.png"));
  // The file exists and can be read, but it was not put on the allow list. The refusal therefore
  // rests on the missing choice and not on a failed open.
  const fs::path outside = suspects_ / "outside.png";
  kvtest::write_file(outside, "not chosen");
  auto result = compare(base, outside.string());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Choose this file again with Open or drag it onto the window.");
  // A comparison places its copy of the original in this folder. Its absence shows that the path
  // is checked before the package is unpacked.
  EXPECT_FALSE(fs::exists(sealed_.root() / "preview" / base.id)) << "no copy of the original was made";
  EXPECT_TRUE(registered_.empty());
}

TEST_F(Comparison, AFifoSuspectFailsWithTheSystemsTextAtOnce) {
  const Asset base = sealed_.seal(kvtest::media_bytes(4000, 12), kvtest::asset_named("base.png"));
  const fs::path fifo = suspects_ / "pipe";
  // Nothing writes to this pipe, so a plain blocking open for reading would hang the test. It is
  // admitted below so that the refusal comes from the kind of file and not from the allow list.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  kv::catalogue::allow_read(allow_, fifo);
  auto result = compare(base, fifo.string());
  ASSERT_FALSE(result);
  // 22 is EINVAL on Linux; the text has the same form as an error reported by the system.
  EXPECT_EQ(result.error(), "Invalid argument (os error 22)");
  EXPECT_TRUE(registered_.empty());
}

TEST_F(Comparison, BothPreviewAddressesServeTheirFiles) {
  const std::string media = kvtest::media_bytes(70000, 13);
  const Asset base = sealed_.seal(media, kvtest::asset_named("movie.mp4"));
  // The suspect has 50,013 bytes and the original 70,000, so swapped addresses would show up in
  // both bodies.
  const std::string suspect_bytes = media.substr(0, 50000) + "different end";
  const fs::path suspect = chosen_file("suspect.mp4", suspect_bytes);
  auto result = compare(base, suspect.string());
  ASSERT_TRUE(result) << result.error();
  // Stops the test before the two entries are indexed if a file was not registered.
  ASSERT_EQ(registered_.size(), 2u);
  EXPECT_EQ(registered_[0], sealed_.root() / "preview" / base.id / "movie.mp4") << "the verified copy, not the package";
  // The suspect is registered under its canonical path, with links resolved, so the expected path
  // is resolved the same way.
  EXPECT_EQ(registered_[1], fs::canonical(suspect));
  const kvtest::PlayerAnswer original = kvtest::player_get(result->original_preview);
  const kvtest::PlayerAnswer served = kvtest::player_get(result->suspect_preview);
  EXPECT_EQ(original.status_line, "HTTP/1.1 200 OK");
  // The bodies are compared inside EXPECT_TRUE so that a failure prints the message and not tens
  // of thousands of binary bytes.
  EXPECT_TRUE(original.body == media) << "the original preview serves the sealed media";
  EXPECT_EQ(served.status_line, "HTTP/1.1 200 OK");
  EXPECT_TRUE(served.body == suspect_bytes) << "the suspect preview serves the suspect";
}

TEST_F(Comparison, APlayerFailureFailsTheComparison) {
  const Asset base = sealed_.seal(kvtest::media_bytes(4000, 14), kvtest::asset_named("base.png"));
  const fs::path suspect = chosen_file("suspect.png", "bytes");
  // The first call registers the original and the second the suspect, so the loop covers a failure
  // on either side. With 2, the original already has its address and the comparison must still
  // fail.
  for (int failing_call : {1, 2}) {
    SCOPED_TRACE(failing_call);
    int calls = 0;
    // The lambda refers to `calls` and `failing_call` of this round, so the services are built
    // anew inside the loop. Nothing in this test fetches the address it returns.
    const vault::CompareServices failing{store_, allow_,
                                         [&](const fs::path&, kv::platform::SharedFolderHold) -> tl::expected<std::string, std::string> {
                                           if (++calls == failing_call) {
                                             return tl::make_unexpected(std::string("The player is busy."));
                                           }
                                           return std::string("http://127.0.0.1:1/p/0");
                                         }};
    auto result = vault::compare_with_original_task(failing, sealed_.root(), base.id, suspect.string(), {});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "The player is busy.");
  }
}

// ---- Opening ----

TEST_F(Comparison, OpeningHandsTheVerifiedCopyToTheOpener) {
  const std::string media = kvtest::media_bytes(9000, 15);
  const Asset asset = sealed_.seal(media, kvtest::asset_named("report.pdf"));
  // Records the paths it is given instead of starting a program, so the test can inspect the file
  // that would have been opened.
  kv::platform::RecordingOpener recorder;
  auto opened = vault::open_sealed_file_task(store_, sealed_.root(), asset.id, recorder.opener());
  ASSERT_TRUE(opened) << opened.error();
  ASSERT_EQ(recorder.paths.size(), 1u);
  // Copied rather than referenced, because later openings add to `paths` and may move its
  // elements.
  const fs::path copy = recorder.paths[0];
  // The opened program gets a file outside the package folder, so changes it saves there do not
  // reach the sealed package.
  EXPECT_FALSE(kv::catalogue::is_under(copy, sealed_.package_folder(asset))) << copy;
  EXPECT_EQ(copy.filename(), "report.pdf");
  EXPECT_EQ(kvxproof::sha256_hex(kvtest::read_file(copy)), asset.sha256);

  // From here on the recorder answers with this failure. The task puts its own words in front and
  // keeps the opener's text.
  recorder.failure = "No application is registered as handling this file";
  auto refused = vault::open_sealed_file_task(store_, sealed_.root(), asset.id, recorder.opener());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "The file could not be opened: No application is registered as handling this file");

  // An empty opener has an error text of its own, different from that of an opener that was called
  // and failed.
  auto none = vault::open_sealed_file_task(store_, sealed_.root(), asset.id, kv::platform::Opener{});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "The file could not be opened: no program is set up to open files.");

  // The recorder is still set to fail, yet the error is about the Archive: the asset is looked up
  // before the opener is called.
  auto unknown = vault::open_sealed_file_task(store_, sealed_.root(), "no-such-asset", recorder.opener());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "The package is not in this Archive.");
  // The two paths come from the successful and the refused opening. The empty opener records
  // nothing, and the unknown asset does not get as far as the opener.
  EXPECT_EQ(recorder.paths.size(), 2u);
}

}  // namespace
