// Dropped files: the paths of a drag's URI list, their admission to the read allow-list before the
// pages hear of the drop, and the events the pages receive.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/window_events.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using kv::app::DragPhase;
using kv::app::WindowDrag;
using kv::platform::EventPayload;

TEST(UriList, KeepsLocalFilesInOrderAndLeavesOutTheRest) {
  // The pieces join into one text. The last line ends in a bare line feed and the others in CR LF,
  // so both endings must be accepted.
  const std::string list =
      "# a comment from the drag source\r\n"
      "file:///home/u/Pictures/a%20photo.jpg\r\n"
      "https://example.invalid/page\r\n"
      "file://localhost/home/u/b.mp4\r\n"
      "file://far-away-host/home/u/c.pdf\r\n"
      "file:///home/u/%C3%A9t%C3%A9%3B%24(x).txt\r\n"
      "file:///home/u/bad-%FF-bytes.jpg\n";
  // The host "localhost" counts as this machine and another host does not. Escapes become raw
  // bytes: %3B%24 turns into ";$", and %FF stays the single byte 0xFF although that is not valid
  // UTF-8, since a Linux file name may hold it.
  const std::vector<fs::path> expected = {"/home/u/Pictures/a photo.jpg", "/home/u/b.mp4",
                                          "/home/u/\xC3\xA9t\xC3\xA9;$(x).txt", "/home/u/bad-\xFF-bytes.jpg"};
  EXPECT_EQ(kv::app::paths_from_uri_list(list), expected);
  EXPECT_TRUE(kv::app::paths_from_uri_list("").empty());
  EXPECT_TRUE(kv::app::paths_from_uri_list("not a uri\n").empty());
}

TEST(DroppedFiles, AreAdmittedUnderAnySpellingAndADeletedOneIsSkipped) {
  kvtest::TempDir temp;
  kvtest::write_file(temp / "one.jpg", "1");
  kvtest::write_file(temp / "sub" / "two.mp4", "2");
  kvtest::write_file(temp / "gone.pdf", "3");
  fs::create_directory_symlink(temp / "sub", temp / "link");
  // "link" leads to "sub", so the last path names sub/two.mp4 by a detour.
  const std::vector<fs::path> dropped = {temp / "one.jpg", temp / "gone.pdf", temp / "link" / "two.mp4"};
  fs::remove(temp / "gone.pdf");  // deleted between the drag and the drop

  kv::catalogue::ReadAllowList list;
  kv::app::admit_dropped_paths(list, dropped);

  const auto canonical = [](const fs::path& path) { return fs::canonical(path); };
  // The list holds resolved paths, so the linked name appears as sub/two.mp4. Comparing the whole
  // set also shows that the deleted file added nothing and did not stop the one after it.
  EXPECT_EQ(list.paths, (std::set<fs::path>{canonical(temp / "one.jpg"), canonical(temp / "sub" / "two.mp4")}));
  // The pages name the files as they were dropped; the check finds them under any spelling.
  for (const fs::path& spelling :
       {temp / "." / "one.jpg", temp / "sub" / ".." / "one.jpg", temp / "link" / "two.mp4", temp / "sub" / "two.mp4"}) {
    EXPECT_TRUE(kv::catalogue::check_read_allowed(list, spelling, {}).has_value()) << spelling;
  }
  // "other.jpg" lies in the same folder as an admitted file. Admission is per file and does not
  // extend to its neighbours.
  EXPECT_EQ(kv::catalogue::check_read_allowed(list, temp / "other.jpg", {}).error(), kv::catalogue::kChooseFileAgain);
}

TEST(WindowEvents, PayloadsOfEachDragPhaseAndOfFocus) {
  // The second name is not valid UTF-8, which JSON text has to be, so the payload carries a
  // replacement character in place of the byte.
  const std::vector<fs::path> paths = {"/home/u/a.jpg", "/home/u/bad-\xFF.jpg"};
  EXPECT_EQ(kv::app::drag_payload(WindowDrag{DragPhase::enter, paths, 10, 20}).dump(),
            R"({"type":"enter","paths":["/home/u/a.jpg","/home/u/bad-�.jpg"],"position":{"x":10,"y":20}})");
  EXPECT_EQ(kv::app::drag_payload(WindowDrag{DragPhase::over, {}, 11, 21}).dump(),
            R"({"type":"over","position":{"x":11,"y":21}})");
  EXPECT_EQ(kv::app::drag_payload(WindowDrag{DragPhase::drop, paths, 12, 22}).dump(),
            R"({"type":"drop","paths":["/home/u/a.jpg","/home/u/bad-�.jpg"],"position":{"x":12,"y":22}})");
  // A drop without paths still sends an empty array, unlike "over", which has no "paths" key.
  EXPECT_EQ(kv::app::drag_payload(WindowDrag{DragPhase::drop, {}, 0, 0}).dump(),
            R"({"type":"drop","paths":[],"position":{"x":0,"y":0}})");
  // The paths and position given here must not show up: leaving sends the type alone.
  EXPECT_EQ(kv::app::drag_payload(WindowDrag{DragPhase::leave, paths, 1, 1}).dump(), R"({"type":"leave"})");
  EXPECT_EQ(kv::app::focus_payload(true).dump(), R"({"focused":true})");
  EXPECT_EQ(kv::app::focus_payload(false).dump(), R"({"focused":false})");
}

}  // namespace
