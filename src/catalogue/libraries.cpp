/*
 * Edits the library, collection and Archive records of the catalogue and keeps the links between
 * them whole. Each operation first checks its texts and identifiers, then hands change_catalogue a
 * function that works on the loaded index and answers a record with a flag: true has the index
 * written back, false leaves the file alone. An error from that function gives up the change, so
 * the functions finish their checks before they touch a record. Deleting or moving a record also
 * updates the records that refer to it, within the same change.
 */
#include "catalogue/libraries.h"

#include <algorithm>
#include <limits>
#include <mutex>

#include "catalogue/catalogue_change.h"
#include "catalogue/drives.h"
#include "catalogue/store.h"
#include "catalogue/text.h"
#include "catalogue/text_rules.h"
#include "platform/uuid.h"

namespace kv::catalogue {
namespace {

namespace fs = std::filesystem;

// Answers the first match, or end() when there is none, so callers compare before they
// dereference. The iterator must not be used once records are added to or erased from the vector.
template <typename Record>
auto find_by_id(std::vector<Record>& records, std::string_view id) {
  return std::find_if(records.begin(), records.end(), [&](const Record& record) { return record.id == id; });
}

template <typename Record>
bool has_id(const std::vector<Record>& records, std::string_view id) {
  return std::any_of(records.begin(), records.end(), [&](const Record& record) { return record.id == id; });
}

// One above the largest order in use rather than the number of libraries, because deletions leave
// gaps: orders 0 and 5 give 6, where the count would give 2 and place the new library between
// them. At the largest 32-bit value the same value is answered again, since adding one would
// overflow; the new library then shares its order with another.
std::int32_t next_library_sort_order(const std::vector<Library>& libraries) {
  if (libraries.empty()) return 0;
  auto largest = std::max_element(libraries.begin(), libraries.end(),
                                  [](const Library& a, const Library& b) { return a.sort_order < b.sort_order; });
  if (largest->sort_order == std::numeric_limits<std::int32_t>::max()) return largest->sort_order;
  return largest->sort_order + 1;
}

// Two Archives without a storage path both use the Archive root and match. One with a path and one
// without never match, because archive_folder puts an extra folder below a storage path. Two paths
// are compared as folders and not as text, so different spellings of one folder match.
bool same_package_folder(const Archive& a, const Archive& b) {
  auto path_a = storage_folder(a);
  auto path_b = storage_folder(b);
  if (!path_a || !path_b) return !path_a && !path_b;
  return same_path(*path_a, *path_b);
}

}  // namespace

tl::expected<Library, std::string> create_library(const Root& root, std::string_view name) {
  auto normalized = normalize_name(name, kNameTheLibrary);
  if (!normalized) return tl::make_unexpected(normalized.error());
  // The search and the append belong to one change: if the search ran before it, two calls with
  // the same name could both find nothing and both add a library.
  return change_catalogue<Library>(root, [&](ArchiveIndex& index) -> ChangeResult<Library> {
    for (const Library& library : index.libraries) {
      if (equal_ignoring_ascii_case(library.name, *normalized)) return Change<Library>{library, false};
    }
    // The order is worked out before the append, so the new record does not count itself. The
    // index gets a copy, which leaves the local record free to be moved into the answer.
    Library library = new_library(*normalized, next_library_sort_order(index.libraries));
    index.libraries.push_back(library);
    return Change<Library>{std::move(library), true};
  });
}

// Every text of the record is replaced, so a caller sends the full set and not just what the user
// edited.
tl::expected<Library, std::string> update_library(const Root& root, std::string_view library_id,
                                                  const RecordChanges& changes, std::string_view monogram) {
  if (!is_valid_id(library_id)) return tl::make_unexpected(std::string(kLibraryNotInArchive));
  auto name = normalize_name(changes.name, kNameTheLibrary);
  if (!name) return tl::make_unexpected(name.error());
  return change_catalogue<Library>(root, [&](ArchiveIndex& index) -> ChangeResult<Library> {
    // The library's own record is left out of the test, so changing only the case of its name,
    // "Films" to "films", is allowed. Nothing has been changed yet when a clash is refused.
    bool clash = std::any_of(index.libraries.begin(), index.libraries.end(), [&](const Library& other) {
      return other.id != library_id && equal_ignoring_ascii_case(other.name, *name);
    });
    if (clash) return tl::make_unexpected(std::string(kLibraryNameTaken));
    auto library = find_by_id(index.libraries, library_id);
    if (library == index.libraries.end()) return tl::make_unexpected(std::string(kLibraryNotInArchive));
    library->name = *name;
    library->description = limit_text(changes.description, kDescriptionLimit);
    library->accent = normalize_accent(changes.accent);
    library->monogram = normalize_monogram(monogram);
    library->fields = normalize_fields(changes.fields);
    return Change<Library>{*library, true};
  });
}

tl::expected<void, std::string> delete_library(const Root& root, std::string_view library_id) {
  if (!is_valid_id(library_id)) return tl::make_unexpected(std::string(kLibraryNotInArchive));
  // The bool answer carries no news; change_catalogue needs some type to answer, and only success
  // or failure is passed on below.
  auto deleted = change_catalogue<bool>(root, [&](ArchiveIndex& index) -> ChangeResult<bool> {
    if (!has_id(index.libraries, library_id)) return tl::make_unexpected(std::string(kLibraryNotInArchive));
    std::erase_if(index.libraries, [&](const Library& library) { return library.id == library_id; });
    // Collections outlive their library. Without this reset they would keep the identifier of a
    // library that no longer exists.
    for (Collection& collection : index.collections) {
      if (collection.library_id == library_id) collection.library_id.reset();
    }
    return Change<bool>{true, true};
  });
  if (!deleted) return tl::make_unexpected(deleted.error());
  return {};
}

// A name that is already taken decides the matter alone: the existing collection is answered from
// whatever library it is in, and `library_id` is neither checked nor applied.
tl::expected<Collection, std::string> get_or_create_collection(const Root& root, std::string_view name,
                                                               const std::optional<std::string>& library_id) {
  auto normalized = normalize_name(name, kNameTheCollection);
  if (!normalized) return tl::make_unexpected(normalized.error());
  return change_catalogue<Collection>(root, [&](ArchiveIndex& index) -> ChangeResult<Collection> {
    for (const Collection& collection : index.collections) {
      if (equal_ignoring_ascii_case(collection.name, *normalized)) return Change<Collection>{collection, false};
    }
    // Resolved against the index loaded for this change, and before anything is appended, so an
    // error here leaves no half-made collection.
    auto library = resolve_library_id(index.libraries, library_id);
    if (!library) return tl::make_unexpected(library.error());
    Collection collection = new_collection(platform::new_uuid_v4(), *normalized, *library);
    // A collection starts with one Archive, in step with delete_archive, which refuses to remove
    // the last one. The Archive takes its link from collection.id, so it has to be made before
    // `collection` is moved into the answer.
    index.archives.push_back(new_archive(*normalized, collection.id, index.archives.size()));
    index.collections.push_back(collection);
    return Change<Collection>{std::move(collection), true};
  });
}

tl::expected<Collection, std::string> create_collection(const Root& root, std::string_view name,
                                                        const std::optional<std::string>& library_id) {
  return get_or_create_collection(root, name, library_id);
}

// The library is always set from `library_id`, so leaving it out takes the collection out of its
// library. To keep the library, a caller passes the current one; update_archive differs here,
// since a blank collection keeps the old one.
tl::expected<Collection, std::string> update_collection(const Root& root, std::string_view collection_id,
                                                        const RecordChanges& changes,
                                                        const std::optional<std::string>& library_id) {
  if (!is_valid_id(collection_id)) return tl::make_unexpected(std::string(kCollectionNotInArchive));
  auto name = normalize_name(changes.name, kNameTheCollection);
  if (!name) return tl::make_unexpected(name.error());
  return change_catalogue<Collection>(root, [&](ArchiveIndex& index) -> ChangeResult<Collection> {
    // The test covers the collections of all libraries, since get_or_create_collection finds a
    // collection by its name alone.
    bool clash = std::any_of(index.collections.begin(), index.collections.end(), [&](const Collection& other) {
      return other.id != collection_id && equal_ignoring_ascii_case(other.name, *name);
    });
    if (clash) return tl::make_unexpected(std::string(kCollectionNameTaken));
    auto library = resolve_library_id(index.libraries, library_id);
    if (!library) return tl::make_unexpected(library.error());
    auto collection = find_by_id(index.collections, collection_id);
    if (collection == index.collections.end()) return tl::make_unexpected(std::string(kCollectionNotInArchive));
    collection->name = *name;
    collection->description = limit_text(changes.description, kDescriptionLimit);
    collection->accent = normalize_optional_accent(changes.accent);
    collection->library_id = *library;
    collection->fields = normalize_fields(changes.fields);
    return Change<Collection>{*collection, true};
  });
}

// Unlike collections, Archives are matched by name and collection together: "Raw" in one
// collection does not stop a second "Raw" in another.
tl::expected<Archive, std::string> get_or_create_archive(const Root& root, std::string_view name,
                                                         std::string_view collection_id) {
  if (!is_valid_id(collection_id)) return tl::make_unexpected(std::string(kCollectionNotInLibrary));
  auto normalized = normalize_name(name, kNameTheArchive);
  if (!normalized) return tl::make_unexpected(normalized.error());
  return change_catalogue<Archive>(root, [&](ArchiveIndex& index) -> ChangeResult<Archive> {
    // Checked inside the change, because the collection may have been removed since the caller
    // last read the catalogue.
    if (!has_id(index.collections, collection_id)) return tl::make_unexpected(std::string(kCollectionNotInLibrary));
    for (const Archive& archive : index.archives) {
      if (archive.collection_id == collection_id && equal_ignoring_ascii_case(archive.name, *normalized)) {
        return Change<Archive>{archive, false};
      }
    }
    index.archives.push_back(new_archive(*normalized, std::string(collection_id), index.archives.size()));
    return Change<Archive>{index.archives.back(), true};
  });
}

tl::expected<Archive, std::string> create_archive(const Root& root, std::string_view name,
                                                  std::string_view collection_id) {
  return get_or_create_archive(root, name, collection_id);
}

tl::expected<Archive, std::string> update_archive(const Root& root, std::string_view archive_id,
                                                  const RecordChanges& changes,
                                                  const std::optional<std::string>& collection_id) {
  if (!is_valid_id(archive_id)) return tl::make_unexpected(std::string(kArchiveNotInLibrary));
  auto name = normalize_name(changes.name, kNameTheArchive);
  if (!name) return tl::make_unexpected(name.error());
  return change_catalogue<Archive>(root, [&](ArchiveIndex& index) -> ChangeResult<Archive> {
    // The collection the Archive will end up in. It is settled before the name test, because the
    // name has to be free there and not in the collection being left.
    std::string target;
    std::string_view requested = collection_id ? trim_white_space(*collection_id) : std::string_view();
    if (!requested.empty()) {
      if (!is_valid_id(requested) || !has_id(index.collections, requested)) {
        return tl::make_unexpected(std::string(kCollectionNotInLibrary));
      }
      target = requested;
    } else {
      // With no collection requested the Archive stays where it is, so its current collection is
      // the one to test.
      auto own = find_by_id(index.archives, archive_id);
      if (own == index.archives.end()) return tl::make_unexpected(std::string(kArchiveNotInLibrary));
      target = own->collection_id;
    }
    // Moving "Raw" into a collection that already holds "raw" is refused, even when the name
    // itself was not edited.
    bool clash = std::any_of(index.archives.begin(), index.archives.end(), [&](const Archive& other) {
      return other.id != archive_id && other.collection_id == target && equal_ignoring_ascii_case(other.name, *name);
    });
    if (clash) return tl::make_unexpected(std::string(kArchiveNameTaken));
    // Still needed after the lookup above, which is skipped when a collection was requested; on
    // that path an unknown Archive is first noticed here.
    auto archive = find_by_id(index.archives, archive_id);
    if (archive == index.archives.end()) return tl::make_unexpected(std::string(kArchiveNotInLibrary));
    archive->name = *name;
    archive->description = limit_text(changes.description, kDescriptionLimit);
    archive->accent = normalize_optional_accent(changes.accent);
    archive->collection_id = target;
    archive->fields = normalize_fields(changes.fields);
    // An asset stores its collection as well as its Archive, so both records have to change
    // together or the asset would still be listed under the old collection's identifier.
    for (Asset& asset : index.assets) {
      if (asset.archive_id == archive_id) asset.collection_id = target;
    }
    return Change<Archive>{*archive, true};
  });
}

tl::expected<void, std::string> delete_archive(const Root& root, std::string_view archive_id) {
  if (!is_valid_id(archive_id)) return tl::make_unexpected(std::string(kArchiveNotInLibrary));
  auto deleted = change_catalogue<bool>(root, [&](ArchiveIndex& index) -> ChangeResult<bool> {
    auto archive = find_by_id(index.archives, archive_id);
    if (archive == index.archives.end()) return tl::make_unexpected(std::string(kArchiveNotInLibrary));
    // The first other Archive in index order is the sole candidate. If it keeps its packages
    // elsewhere, the deletion is refused even when a later sibling shares the folder.
    auto sibling = std::find_if(index.archives.begin(), index.archives.end(), [&](const Archive& other) {
      return other.id != archive_id && other.collection_id == archive->collection_id;
    });
    if (sibling == index.archives.end()) return tl::make_unexpected(std::string(kKeepOneArchive));
    // Different folders matter only when there are assets to hand over; an empty Archive can go
    // whatever its storage path.
    bool has_assets = std::any_of(index.assets.begin(), index.assets.end(),
                                  [&](const Asset& asset) { return asset.archive_id == archive_id; });
    if (has_assets && !same_package_folder(*archive, *sibling)) {
      return tl::make_unexpected(std::string(kArchiveFoldersDiffer));
    }
    const std::string heir_id = sibling->id;
    const std::string heir_collection = sibling->collection_id;
    // After this, package_dir finds these packages through the sibling's storage path, which the
    // folder test above showed to be the same place. Both links change, as in update_archive.
    for (Asset& asset : index.assets) {
      if (asset.archive_id != archive_id) continue;
      asset.archive_id = heir_id;
      asset.collection_id = heir_collection;
    }
    // Comes last because erasing shifts the records that follow: `archive` and `sibling` must not
    // be used after it.
    std::erase_if(index.archives, [&](const Archive& other) { return other.id == archive_id; });
    return Change<bool>{true, true};
  });
  if (!deleted) return tl::make_unexpected(deleted.error());
  return {};
}

}  // namespace kv::catalogue
