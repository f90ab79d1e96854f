// Every sentence the catalogue shows the user, word for word: a changed sentence must fail here.
#include <gtest/gtest.h>

#include <string>

#include "catalogue/access.h"
#include "catalogue/access_roots.h"
#include "catalogue/atomic_write.h"
#include "catalogue/drives.h"
#include "catalogue/layout.h"
#include "catalogue/libraries.h"
#include "catalogue/locations.h"
#include "catalogue/store.h"
#include "catalogue/text_rules.h"

// Holds each listed message constant against a literal typed out a second time here, so a reworded
// sentence fails until both places agree. The table pairs constant and literal, and the loop at
// the end compares them. A constant without a row is not checked, so a new sentence needs its own
// row.
TEST(CatalogueSentences, ReadWordForWord) {
  namespace cat = kv::catalogue;
  // Both members are std::string, so the comparison is by content and not by pointer. Adjacent
  // literals are joined with nothing between them: a sentence broken over two source lines must
  // keep its space before the closing quote, as in "that you can " followed by "save to.".
  const std::pair<std::string, std::string> sentences[] = {
      {cat::kDriveNotConnected, "This Archive's drive is not connected."},
      {cat::kDriveReadOnly,
       "This drive is read-only, so a sealed package cannot be saved there. Choose a folder on this PC that you can "
       "save to."},
      {cat::kFolderNotWritable,
       "This PC cannot write in that folder, so a sealed package cannot be saved there. Choose a folder you can save "
       "to."},
      {cat::kPackageNotInArchive, "The package is not in this Archive."},
      {cat::kChooseFileAgain, "Choose this file again with Open or drag it onto the window."},
      {cat::kLibraryNotInArchive, "The library is not in this Archive."},
      {cat::kNameTheLibrary, "Name the library."},
      {cat::kNameTheCollection, "Name the collection."},
      {cat::kNameTheArchive, "Name the Archive."},
      {cat::kLibraryNameTaken, "A library with that name already exists."},
      {cat::kCollectionNameTaken, "A collection with that name already exists."},
      {cat::kArchiveNameTaken, "An Archive with that name already exists."},
      {cat::kCollectionNotInLibrary, "The collection is not in this library."},
      {cat::kCollectionNotInArchive, "The collection is not in this Archive."},
      {cat::kArchiveNotInLibrary, "The Archive is not in this library."},
      {cat::kKeepOneArchive, "Keep at least one Archive in this collection."},
      {cat::kArchiveFoldersDiffer,
       "This Archive keeps its packages in another folder than the other Archive of its collection. Move its "
       "assets to that Archive first, then delete it."},
      {cat::kArchiveFolderNotValid, "The Archive folder is not valid."},
      {cat::kChooseDedicatedFolder,
       "Choose a dedicated folder for the Archive, not your home folder or the top of the disk."},
      {cat::kNotUtf8, "stream did not contain valid UTF-8"},
      {cat::kChooseFilesToSealTitle, "Choose files to seal"},
  };
  // EXPECT lets the loop go on after a mismatch, so one run reports all the changed sentences,
  // each with both texts.
  for (const auto& [constant, literal] : sentences) EXPECT_EQ(constant, literal);
}
