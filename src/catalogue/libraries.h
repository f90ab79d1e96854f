// Libraries, collections and Archives: creating, changing and deleting them in the catalogue of an
// Archive root, and finding or making a collection or an Archive by name.
//
// Names are unique ignoring ASCII case: libraries among all libraries, collections among all
// collections, Archives within their collection. The create operations answer the existing record
// for a name that is taken (writing nothing); the update operations refuse it.
//
// Thread-safety: every operation checks its identifier and name first, then holds CATALOGUE_LOCK
// from loading index.json until it has written it back or given up; call none of them while
// holding that lock. Safe from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "catalogue/layout.h"
#include "catalogue/records.h"

namespace kv::catalogue {

inline constexpr const char* kNameTheLibrary = "Name the library.";
inline constexpr const char* kNameTheCollection = "Name the collection.";
inline constexpr const char* kNameTheArchive = "Name the Archive.";
inline constexpr const char* kLibraryNameTaken = "A library with that name already exists.";
inline constexpr const char* kCollectionNameTaken = "A collection with that name already exists.";
inline constexpr const char* kArchiveNameTaken = "An Archive with that name already exists.";
inline constexpr const char* kCollectionNotInLibrary = "The collection is not in this library.";
inline constexpr const char* kCollectionNotInArchive = "The collection is not in this Archive.";
inline constexpr const char* kArchiveNotInLibrary = "The Archive is not in this library.";
inline constexpr const char* kKeepOneArchive = "Keep at least one Archive in this collection.";
// Deleting an Archive hands its assets to a sibling; when the two keep their packages in different
// folders, the records would point where no lookup finds the packages.
inline constexpr const char* kArchiveFoldersDiffer =
    "This Archive keeps its packages in another folder than the other Archive of its collection. Move its "
    "assets to that Archive first, then delete it.";

// The texts a page sends to change a library, collection or Archive.
struct RecordChanges {
  std::string name;
  std::string description;
  std::string accent;
  std::vector<MetaField> fields;
};

// The library named `name` (ignoring ASCII case), or a new one appended with that name.
tl::expected<Library, std::string> create_library(const Root& root, std::string_view name);

// Renames and redescribes library `library_id`; `monogram` is reduced to two upper-case characters.
tl::expected<Library, std::string> update_library(const Root& root, std::string_view library_id,
                                                  const RecordChanges& changes, std::string_view monogram);

// Removes library `library_id`; its collections lose their library (the next load files them under
// "Home").
tl::expected<void, std::string> delete_library(const Root& root, std::string_view library_id);

// The collection named `name` anywhere in the catalogue, or a new one in library `library_id` (none
// or blank: no library) together with a new Archive of the same name.
tl::expected<Collection, std::string> get_or_create_collection(const Root& root, std::string_view name,
                                                               const std::optional<std::string>& library_id);

// The command body of create_collection: get_or_create_collection.
tl::expected<Collection, std::string> create_collection(const Root& root, std::string_view name,
                                                        const std::optional<std::string>& library_id);

// Changes collection `collection_id` and files it under `library_id` (none or blank: no library).
tl::expected<Collection, std::string> update_collection(const Root& root,
                                                        std::string_view collection_id, const RecordChanges& changes,
                                                        const std::optional<std::string>& library_id);

// The Archive named `name` in collection `collection_id`, or a new one appended there.
tl::expected<Archive, std::string> get_or_create_archive(const Root& root, std::string_view name,
                                                         std::string_view collection_id);

// The command body of create_archive: get_or_create_archive.
tl::expected<Archive, std::string> create_archive(const Root& root, std::string_view name,
                                                  std::string_view collection_id);

// Changes Archive `archive_id`; a non-blank `collection_id` moves it, with its assets, to that
// collection. Where its packages are stored is unchanged.
tl::expected<Archive, std::string> update_archive(const Root& root, std::string_view archive_id,
                                                  const RecordChanges& changes,
                                                  const std::optional<std::string>& collection_id);

// Removes Archive `archive_id`, handing its assets to the first other Archive of its collection.
// No package folder moves, so an Archive with assets whose packages live in another folder than
// that sibling's is refused (kArchiveFoldersDiffer).
tl::expected<void, std::string> delete_archive(const Root& root, std::string_view archive_id);

}  // namespace kv::catalogue
