// The application frame in a real window (run on a private X display by with-display.sh) with the real
// commands, the GTK dialogs and a temporary Archive root: the welcome sample is a tile of the Archive page
// whose View selects it, is captioned and tagged through the inspector and deleted from its actions menu,
// and an Archive moves to a folder chosen in the native dialog and back, each change checked on disk.
#include <filesystem>
#include <string>

#include "app_window.h"

namespace {

using kv::commands::Json;
using kvtest::find_dialog;
using kvtest::spin_until;

class FrameWindow : public kvtest::AppWindow {
 protected:
  bool notice_reads(const std::string& text) {
    return wait_for("document.querySelector('.stage-notice')?.textContent === " + Json(text).dump());
  }

  Json read_json(const std::string& name) {
    const std::string text = kvtest::read_file(archive_root() / name);
    return text.empty() ? Json() : Json::parse(text);
  }
  Json catalogue() { return read_json("index.json"); }
  // The storage path index.json gives the Archive `archive_id`; empty when it has none.
  std::string storage_path_of(const std::string& archive_id) {
    const Json index = catalogue();
    for (const auto& archive : index["archives"]) {
      if (archive["id"] == archive_id) return archive.value("storagePath", "");
    }
    return "<no such Archive>";
  }

  // Waits for the catalogue on disk to hold a welcome sample and gives it.
  Json seeded_sample() {
    Json sample;
    EXPECT_TRUE(spin_until([&] { return (sample = welcome_sample()).is_object(); })) << catalogue().dump();
    return sample;
  }

  // The one welcome sample of the catalogue on disk; null while there is none (before the page's first
  // listing there is no index.json at all).
  Json welcome_sample() {
    const Json index = catalogue();
    if (!index.is_object()) return Json();
    for (const auto& asset : index.value("assets", Json::array())) {
      if (asset.value("origin", "") == "welcome-sample") return asset;
    }
    return Json();
  }

  // The rail's identifier of the library an Archive sits in: its collection's library, else "unshelved".
  std::string library_of(const std::string& archive_id) {
    const Json index = catalogue();
    std::string collection_id;
    for (const auto& archive : index["archives"]) {
      if (archive["id"] == archive_id) collection_id = archive["collectionId"];
    }
    for (const auto& collection : index["collections"]) {
      if (collection["id"] != collection_id || !collection.contains("libraryId")) continue;
      for (const auto& library : index["libraries"]) {
        if (library["id"] == collection["libraryId"]) return library["id"];
      }
    }
    return "unshelved";
  }

  // Waits until the page's own catalogue (not only the one on disk) holds the sample's library.
  void wait_for_rail(const std::string& library_id) {
    ASSERT_TRUE(wait_for("document.querySelector('.rail-library-row[href$=\"=" + library_id + "\"]')"))
        << page("document.querySelector('.frame-rail').innerText");
  }

  void show(const std::string& asset_id) {
    act("window.dispatchEvent(new CustomEvent('kestrel-view', { detail: { id: " + Json(asset_id).dump() + " } }))");
    ASSERT_TRUE(wait_for("document.querySelector('.asset-inspector') && "
                         "document.querySelector('[aria-label=\"Inspector\"] .inspector-row code')?.textContent === " +
                         Json(asset_id.substr(0, 13)).dump()))
        << page("document.body.innerText");
  }

};

TEST_F(FrameWindow, TheWelcomeSampleIsCaptionedTaggedAndDeleted) {
  open("/archive");
  const Json seeded = seeded_sample();
  ASSERT_TRUE(seeded.is_object()) << "the listing seeds a welcome sample";
  const std::string id = seeded["id"];
  wait_for_rail(library_of(seeded["archiveId"]));
  show(id);

  act("button('Add title & description').click()");
  ASSERT_TRUE(wait_for("document.activeElement?.getAttribute('aria-label') === 'Package title'"));
  act("fill('[aria-label=\"Package title\"]', '  Harbour   at dawn '); "
      "fill('[aria-label=\"Package description\"]', 'First light.\\r\\nTaken from the pier.'); "
      "button('Save on certificate').click()");
  ASSERT_TRUE(notice_reads("Title and description saved. They print on the certificate.")) << page("document.body.innerText");
  Json sample = seeded_sample();
  EXPECT_EQ(sample["title"], "Harbour at dawn");
  EXPECT_EQ(sample["description"], "First light.\nTaken from the pier.");
  EXPECT_TRUE(wait_for("document.querySelector('.inspector-name')?.textContent === 'Harbour at dawn'"));

  act("fill('#asset-tag-input', ' #Harbour  Views '); document.querySelector('#asset-tag-input').form.requestSubmit()");
  ASSERT_TRUE(wait_for("[...document.querySelectorAll('.tag-chips button')].some((b) => b.textContent === '#harbour-views ×')"))
      << page("document.body.innerText");
  EXPECT_EQ(read_json("tags.json")[id], Json::array({"harbour-views"}));

  const std::filesystem::path package = archive_root() / "assets" / id;
  ASSERT_TRUE(std::filesystem::is_directory(package)) << package;
  // Delete is in the asset's actions menu on the Archive page.
  act("document.getElementById(" + Json("asset-" + id).dump() + ").parentElement.querySelector('[aria-haspopup=menu]').click()");
  ASSERT_TRUE(wait_for("document.querySelector('[role=menu]')")) << page("document.body.innerText");
  act("[...document.querySelectorAll('[role=menuitem]')].find((b) => b.textContent === 'Delete').click()");
  ASSERT_TRUE(wait_for("document.querySelector('[role=dialog] p')?.textContent.startsWith('Remove ')"));
  act("document.querySelector('[role=dialog] button.danger').click()");
  ASSERT_TRUE(notice_reads("Removed from this Archive.")) << page("document.body.innerText");
  EXPECT_FALSE(std::filesystem::exists(package)) << "the package folder goes with the asset";
  EXPECT_FALSE(read_json("tags.json").contains(id));
  // The reload's listing found no sample and seeded a fresh one.
  const Json reseeded = seeded_sample();
  ASSERT_TRUE(reseeded.is_object());
  EXPECT_NE(reseeded["id"], id);
  const Json after_delete = catalogue();
  for (const auto& asset : after_delete["assets"]) EXPECT_NE(asset["id"], id);
}

TEST_F(FrameWindow, TheWelcomeSampleIsATileOnTheArchivePageAndViewSelectsIt) {
  open("/archive");
  const Json seeded = seeded_sample();
  ASSERT_TRUE(seeded.is_object());
  const std::string id = seeded["id"];
  const std::string tile = "document.getElementById(" + Json("asset-" + id).dump() + ")";
  ASSERT_TRUE(wait_for(tile)) << page("document.body.innerText");
  EXPECT_EQ(page(tile + ".getAttribute('aria-label')"),
            Json(seeded["filename"].get<std::string>() + " · Sample · Kestreled — Local").dump());
  EXPECT_EQ(page(tile + ".getAttribute('aria-pressed')"), "\"false\"");

  const std::string view = tile + ".parentElement.querySelector('.asset-tools button')";
  EXPECT_EQ(page(view + ".textContent"), seeded["mediaKind"] == "video" || seeded["mediaKind"] == "audio" ? "\"Play\"" : "\"View\"");
  act(view + ".click()");
  ASSERT_TRUE(wait_for(tile + ".getAttribute('aria-pressed') === 'true'"));
  ASSERT_TRUE(wait_for("document.querySelector('.asset-inspector .inspector-name')?.textContent === " + seeded["filename"].dump()))
      << page("document.body.innerText");

  // Only the panes scroll: with the inspector at its end, nothing around the panes is scrolled or can be.
  act("document.querySelector('.frame-inspector').scrollTop = 100000");
  EXPECT_EQ(page("[document.scrollingElement, document.body, document.getElementById('root'),"
                 " ...document.querySelectorAll('.app-frame, .frame-main, .frame-body')]"
                 ".filter((box) => { const top = box.scrollTop; box.scrollTop = top + 60;"
                 " const moved = box.scrollTop !== top; box.scrollTop = top; return moved || top !== 0; })"
                 ".map((box) => box.className || box.tagName)"),
            "[]");
  EXPECT_EQ(page("document.querySelector('.frame-bar').getBoundingClientRect().top"), "0");
}

TEST_F(FrameWindow, AnArchiveMovesToAFolderChosenInTheDialogWithProgressAndBack) {
  open("/archive");
  const Json seeded = seeded_sample();
  ASSERT_TRUE(seeded.is_object());
  const std::string asset_id = seeded["id"];
  const std::string archive_id = seeded["archiveId"];
  const std::filesystem::path root = archive_root();
  const std::filesystem::path drive = temp_.path() / "drive";
  std::filesystem::create_directories(drive);

  // Choose the sample's Archive in the rail: its library opens, then the Archive itself.
  wait_for_rail(library_of(archive_id));
  act("document.querySelector('.rail-library-row[href$=\"=" + library_of(archive_id) + "\"]').click()");
  ASSERT_TRUE(wait_for("document.querySelector('.rail-archive[href$=" + Json(archive_id).dump() + "]')"))
      << page("document.querySelector('.frame-rail').innerText");
  act("document.querySelector('.rail-archive[href$=" + Json(archive_id).dump() + "]').click()");
  act("button('Move Archive').click()");
  ASSERT_TRUE(wait_for("document.querySelector('[role=dialog]')?.textContent.includes('Choose a drive')"));
  // Every busy line the drawer shows during the move is noted.
  act(R"(window.__lines = [];
         new MutationObserver(() => {
           const line = document.querySelector('[role=dialog] [role=status]');
           if (line) window.__lines.push(line.textContent);
         }).observe(document.body, { subtree: true, childList: true, characterData: true }))");

  act("button('Choose a drive and move this Archive').click()");
  GtkWidget* chooser = nullptr;
  ASSERT_TRUE(spin_until([&] { return (chooser = find_dialog(GTK_TYPE_FILE_CHOOSER_DIALOG)) != nullptr; }));
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(chooser)), "Choose a folder for this Archive");
  ASSERT_TRUE(gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), drive.c_str()));
  ASSERT_TRUE(kvtest::accept_chooser(chooser, {drive}));

  ASSERT_TRUE(wait_for("document.querySelector('.stage-notice')?.textContent.endsWith(" +
                       Json(" to " + drive.string() + ". Every Kestreled package was copied, checked against its digest, "
                                                     "and removed from the old folder.").dump() + ")"))
      << page("document.body.innerText");
  EXPECT_EQ(page("window.__lines.some((line) => line.startsWith('Moving '))"), "true") << page("window.__lines");
  EXPECT_TRUE(std::filesystem::is_directory(drive / "KestrelVault Archive" / "assets" / asset_id));
  EXPECT_FALSE(std::filesystem::exists(root / "assets" / asset_id));
  EXPECT_EQ(storage_path_of(archive_id), drive.string());

  act("window.__lines = []; button('Move back to this computer').click()");
  ASSERT_TRUE(wait_for("document.querySelector('.stage-notice')?.textContent.includes(' back to this computer. ')"))
      << page("document.body.innerText");
  EXPECT_EQ(page("window.__lines.some((line) => line.startsWith('Moving '))"), "true") << page("window.__lines");
  EXPECT_TRUE(std::filesystem::is_directory(root / "assets" / asset_id));
  EXPECT_FALSE(std::filesystem::exists(drive / "KestrelVault Archive" / "assets" / asset_id));
  EXPECT_EQ(storage_path_of(archive_id), "");
}

}  // namespace
