/*
 * Stores secrets in the desktop's Secret Service through libsecret, and also supplies a caching
 * view over any store and an in-memory one. Each Secret Service operation checks its names and
 * opens its own connection. Reads and removals then search by target and unlock collections when
 * the search comes back empty, so a missing entry is told apart from a locked one, while writes go
 * straight to the default collection. GLib results are put into owning pointers, which release
 * them on the early returns.
 */
#include "platform/credential_store.h"

#include <cstring>
#include <memory>

#include <glib.h>
#include <libsecret/secret.h>

namespace kv::platform {
namespace {

// Lookups find an entry by this attribute, so changing the text would leave entries already stored
// out of reach.
constexpr const char* kTargetAttribute = "target";
constexpr const char* kSecretContentType = "application/octet-stream";

// This and the deleters below have no null check because unique_ptr does not call its deleter for
// a null pointer.
struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
struct HashTableUnref {
  void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
// Frees the list's nodes and also drops one reference on each element, so a list held this way
// must own its elements.
struct ItemListFree {
  void operator()(GList* items) const { g_list_free_full(items, g_object_unref); }
};
struct ValueUnref {
  void operator()(SecretValue* value) const { secret_value_unref(value); }
};
struct ErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};

using ServicePtr = std::unique_ptr<SecretService, GObjectUnref>;
using AttributesPtr = std::unique_ptr<GHashTable, HashTableUnref>;
using ItemList = std::unique_ptr<GList, ItemListFree>;
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

// libsecret keeps a pointer to the schema's name, so each store owns its schema for as long as it lives.
struct Schema {
  explicit Schema(std::string schema_name) : name(std::move(schema_name)) {
    // Points into this object's own `name`. A copied Schema would still point at the original's
    // text, so share one object instead of copying it.
    value.name = name.c_str();
    // With no flags set, libsecret matches the schema name as well as the attributes, which keeps
    // entries of different schemas apart.
    value.flags = SECRET_SCHEMA_NONE;
    value.attributes[0] = {kTargetAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING};
    // The entry with a null name ends the attribute list.
    value.attributes[1] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
  }
  std::string name;
  SecretSchema value{};
};

// The NUL test matters because names are handed on as C strings: "a", NUL, "b" would address the
// entry "a". It also has to come before the UTF-8 check, which with length -1 stops at the first
// NUL.
bool is_addressable(const std::string& text) {
  return !text.empty() && text.find('\0') == std::string::npos && g_utf8_validate(text.data(), -1, nullptr);
}

// A fresh connection per operation: its collection and lock properties are read now, not cached
// from an earlier call, and a restarted keyring daemon is picked up.
ServicePtr open_service() {
  GError* raw_error = nullptr;
  SecretService* service = secret_service_open_sync(
      SECRET_TYPE_SERVICE, nullptr,
      SECRET_SERVICE_OPEN_SESSION, nullptr, &raw_error);
  ErrorPtr error(raw_error);
  if (service == nullptr || error) {
    if (service != nullptr) g_object_unref(service);
    return nullptr;
  }
  return ServicePtr(service);
}

AttributesPtr target_attributes(const Schema& schema, const std::string& target_name) {
  // The names and values are variadic arguments, and the final nullptr marks their end.
  return AttributesPtr(secret_attributes_build(&schema.value, kTargetAttribute, target_name.c_str(), nullptr));
}

// Every item of the schema with this target, unlocking them where the user can be asked.
tl::expected<ItemList, CredentialFault> search_items(SecretService* service, const Schema& schema,
                                                     const std::string& target_name) {
  AttributesPtr attributes = target_attributes(schema, target_name);
  GError* raw_error = nullptr;
  GList* items = secret_service_search_sync(
      service, &schema.value, attributes.get(),
      static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS), nullptr,
      &raw_error);
  // Owned before the error is looked at, so the list is released on failure too. An empty GList is
  // a null pointer, so success with a null list means that nothing matched.
  ItemList list(items);
  ErrorPtr error(raw_error);
  if (error) return tl::make_unexpected(CredentialFault::failed);
  return list;
}

// Asking for an unlock does not guarantee one: the user may dismiss the prompt, and the search
// then still returns the item, locked.
bool any_item_locked(GList* items) {
  for (GList* link = items; link != nullptr; link = link->next) {
    if (secret_item_get_locked(SECRET_ITEM(link->data))) return true;
  }
  return false;
}

// The collection at `path` as a bare D-Bus proxy with its properties read now. libsecret's own
// collection objects also load every item, which races with other programs deleting theirs.
std::unique_ptr<GDBusProxy, GObjectUnref> collection_proxy(SecretService* service, const gchar* path) {
  // SecretService is itself a D-Bus proxy, so its connection and bus name are reused to reach the
  // same daemon.
  GDBusProxy* service_proxy = G_DBUS_PROXY(service);
  GError* raw_error = nullptr;
  GDBusProxy* proxy = g_dbus_proxy_new_sync(g_dbus_proxy_get_connection(service_proxy),
                                            G_DBUS_PROXY_FLAGS_DO_NOT_CONNECT_SIGNALS, nullptr,
                                            g_dbus_proxy_get_name(service_proxy), path,
                                            "org.freedesktop.Secret.Collection", nullptr, &raw_error);
  ErrorPtr error(raw_error);
  if (error && proxy != nullptr) {
    g_object_unref(proxy);
    return nullptr;
  }
  return std::unique_ptr<GDBusProxy, GObjectUnref>(proxy);
}

// True when the collection behind `proxy` is locked, or its state cannot be read.
bool is_locked_or_unknown(GDBusProxy* proxy) {
  GVariant* locked = g_dbus_proxy_get_cached_property(proxy, "Locked");
  if (locked == nullptr) return true;
  // The type is tested first because g_variant_get_boolean may only be called on a boolean.
  bool result = !g_variant_is_of_type(locked, G_VARIANT_TYPE_BOOLEAN) || g_variant_get_boolean(locked);
  g_variant_unref(locked);
  return result;
}

// Asks to unlock every locked collection; true when none stays locked. A service that hides the
// items of a locked collection would otherwise look as if it had no entry.
bool unlock_all_collections(SecretService* service) {
  GVariant* paths = g_dbus_proxy_get_cached_property(G_DBUS_PROXY(service), "Collections");
  if (paths == nullptr) return false;
  // Also keeps the array alive during the loop, since "&o" lends out path strings that lie inside
  // it.
  std::unique_ptr<GVariant, decltype(&g_variant_unref)> owned_paths(paths, g_variant_unref);
  if (!g_variant_is_of_type(paths, G_VARIANT_TYPE_OBJECT_PATH_ARRAY)) return false;
  std::unique_ptr<GList, ItemListFree> locked;
  GVariantIter iter;
  g_variant_iter_init(&iter, paths);
  const gchar* path = nullptr;
  while (g_variant_iter_next(&iter, "&o", &path)) {
    auto proxy = collection_proxy(service, path);
    // A collection that cannot be inspected might hold the entry, so the answer is failure and not
    // "nothing locked".
    if (!proxy) return false;
    // Prepending changes the list's head, so the old head is released and the new one stored. The
    // proxy's reference passes to the list at the same time.
    if (is_locked_or_unknown(proxy.get())) locked.reset(g_list_prepend(locked.release(), proxy.release()));
  }
  // With nothing locked the user is not asked, and the empty search result can be believed.
  if (!locked) return true;
  GList* unlocked = nullptr;
  GError* raw_error = nullptr;
  gint count = secret_service_unlock_sync(service, locked.get(), nullptr, &unlocked, &raw_error);
  ErrorPtr error(raw_error);
  std::unique_ptr<GList, ItemListFree> unlocked_owned(unlocked);
  // Partial success is not enough: with two locked collections and only one unlocked, 1 differs
  // from 2 and the result is false.
  return !error && count == static_cast<gint>(g_list_length(locked.get()));
}

// The items of this target, with the guarantee that nothing relevant is hidden behind a lock.
tl::expected<ItemList, CredentialFault> visible_items(SecretService* service, const Schema& schema,
                                                      const std::string& target_name) {
  auto items = search_items(service, schema, target_name);
  if (!items) return items;
  // Only an empty result needs the wider unlock. Once it succeeds the search has to run again,
  // because the first one may have missed items in a collection that was locked then.
  if (items->get() == nullptr) {
    if (!unlock_all_collections(service)) return tl::make_unexpected(CredentialFault::failed);
    items = search_items(service, schema, target_name);
    if (!items) return items;
  }
  // One locked match fails the whole call, even when others are readable, so callers never work on
  // part of the entry.
  if (any_item_locked(items->get())) return tl::make_unexpected(CredentialFault::failed);
  return items;
}

tl::expected<std::optional<SecretBytes>, CredentialFault> read_entry(const Schema& schema,
                                                                      const std::string& target_name) {
  if (!is_addressable(schema.name) || !is_addressable(target_name)) {
    return tl::make_unexpected(CredentialFault::rejected_name);
  }
  ServicePtr service = open_service();
  if (!service) return tl::make_unexpected(CredentialFault::failed);
  auto items = visible_items(service.get(), schema, target_name);
  if (!items) return tl::make_unexpected(items.error());
  // This is the only path that reports "no entry", and it is reached only after visible_items has
  // ruled out locked collections.
  if (items->get() == nullptr) return std::optional<SecretBytes>();
  // When several items share the target, the first one in the list is used.
  ValuePtr value(secret_item_get_secret(SECRET_ITEM(items->get()->data)));
  if (!value) return tl::make_unexpected(CredentialFault::failed);
  gsize length = 0;
  const gchar* bytes = secret_value_get(value.get(), &length);
  const auto* first = reinterpret_cast<const std::uint8_t*>(bytes);
  // The bytes belong to `value` and go away with it, so they are copied out here. A secret of
  // length 0 gives an empty vector, which is still a found entry and differs from nullopt.
  return std::optional<SecretBytes>(SecretBytes(first, first + length));
}

tl::expected<void, CredentialFault> write_entry(const Schema& schema, const std::string& target_name,
                                                const std::string& user_name, const SecretBytes& secret) {
  // The user name is checked too, because it is passed on as a C string to become the item's
  // label. An empty one is therefore rejected.
  if (!is_addressable(schema.name) || !is_addressable(target_name) || !is_addressable(user_name)) {
    return tl::make_unexpected(CredentialFault::rejected_name);
  }
  ServicePtr service = open_service();
  if (!service) return tl::make_unexpected(CredentialFault::failed);
  AttributesPtr attributes = target_attributes(schema, target_name);
  // The length is passed explicitly, so secrets may contain zero bytes.
  ValuePtr value(secret_value_new(reinterpret_cast<const gchar*>(secret.data()), static_cast<gssize>(secret.size()),
                                  kSecretContentType));
  GError* raw_error = nullptr;
  // An item with the same attributes is replaced. The label is not part of the match, so writing a
  // target under another user name overwrites the entry instead of adding a second one.
  gboolean stored = secret_service_store_sync(service.get(), &schema.value, attributes.get(),
                                              SECRET_COLLECTION_DEFAULT, user_name.c_str(), value.get(), nullptr,
                                              &raw_error);
  ErrorPtr error(raw_error);
  if (!stored || error) return tl::make_unexpected(CredentialFault::failed);
  return {};
}

tl::expected<void, CredentialFault> remove_entry(const Schema& schema, const std::string& target_name) {
  if (!is_addressable(schema.name) || !is_addressable(target_name)) {
    return tl::make_unexpected(CredentialFault::rejected_name);
  }
  ServicePtr service = open_service();
  if (!service) return tl::make_unexpected(CredentialFault::failed);
  // A locked item is neither deletable nor absent: clearing it would silently do nothing.
  auto items = visible_items(service.get(), schema, target_name);
  if (!items) return tl::make_unexpected(items.error());
  // Deletes every match, so no duplicate is left for a later read to find. An empty list skips the
  // loop and counts as success. The first failure stops the loop, and items deleted before it stay
  // deleted.
  for (GList* link = items->get(); link != nullptr; link = link->next) {
    GError* raw_error = nullptr;
    gboolean deleted = secret_item_delete_sync(SECRET_ITEM(link->data), nullptr, &raw_error);
    ErrorPtr error(raw_error);
    if (!deleted || error) return tl::make_unexpected(CredentialFault::failed);
  }
  return {};
}

}  // namespace

CredentialStore secret_service_store(const std::string& schema_name) {
  // Each of the three functions holds a share of the schema, so it lives until the last copy of
  // any of them is gone.
  auto schema = std::make_shared<const Schema>(schema_name);
  CredentialStore store;
  store.read = [schema](const std::string& target_name) { return read_entry(*schema, target_name); };
  store.write = [schema](const std::string& target_name, const std::string& user_name, const SecretBytes& secret) {
    return write_entry(*schema, target_name, user_name, secret);
  };
  store.remove = [schema](const std::string& target_name) { return remove_entry(*schema, target_name); };
  return store;
}

namespace {

// The entries one run has read, wiped when the run's stores are gone.
struct RememberedEntries {
  std::mutex mutex;
  std::map<std::string, SecretBytes, std::less<>> entries;  // by target name

  void forget(const std::string& target_name) {
    std::scoped_lock lock(mutex);
    if (auto found = entries.find(target_name); found != entries.end()) {
      // Wiped before the erase frees the memory. explicit_bzero is used because a compiler may
      // drop a plain memset on memory that is about to be freed.
      explicit_bzero(found->second.data(), found->second.size());
      entries.erase(found);
    }
  }

  // Needs no lock: it runs when the last function sharing this object is gone, so nobody else can
  // reach the entries.
  ~RememberedEntries() {
    for (auto& [name, secret] : entries) explicit_bzero(secret.data(), secret.size());
  }
};

}  // namespace

CredentialStore remembering_reads(const CredentialStore& store) {
  auto remembered = std::make_shared<RememberedEntries>();
  CredentialStore view;
  view.read = [store, remembered](const std::string& target_name)
      -> tl::expected<std::optional<SecretBytes>, CredentialFault> {
    {
      // The lock covers only the lookup and is released before the store is asked, so a slow read
      // or an unlock prompt does not hold up other threads. Two threads that miss together may
      // both ask the store.
      std::scoped_lock lock(remembered->mutex);
      if (auto found = remembered->entries.find(target_name); found != remembered->entries.end()) {
        return std::optional<SecretBytes>(found->second);
      }
    }
    auto read = store.read(target_name);
    // The first test is for a fault and the second for a missing entry, so only bytes that were
    // really found are kept.
    if (read && *read) {
      std::scoped_lock lock(remembered->mutex);
      remembered->entries.insert_or_assign(target_name, **read);
    }
    return read;
  };
  view.write = [store, remembered](const std::string& target_name, const std::string& user_name,
                                   const SecretBytes& secret) {
    auto written = store.write(target_name, user_name, secret);
    // Forgets whatever the outcome, since after a failed write the remembered bytes may no longer
    // match the store.
    remembered->forget(target_name);
    return written;
  };
  view.remove = [store, remembered](const std::string& target_name) {
    auto removed = store.remove(target_name);
    remembered->forget(target_name);
    return removed;
  };
  return view;
}

CredentialStore InMemoryCredentialStore::store() {
  CredentialStore store;
  store.read = [this](const std::string& target_name) -> tl::expected<std::optional<SecretBytes>, CredentialFault> {
    std::scoped_lock lock(mutex);
    // Counted before the fault check, here and in the other two functions, so failed attempts show
    // up in the counters as well.
    ++reads;
    if (read_fault) return tl::make_unexpected(*read_fault);
    auto found = entries.find(target_name);
    if (found == entries.end()) return std::optional<SecretBytes>();
    return std::optional<SecretBytes>(found->second.secret);
  };
  store.write = [this](const std::string& target_name, const std::string& user_name,
                       const SecretBytes& secret) -> tl::expected<void, CredentialFault> {
    std::scoped_lock lock(mutex);
    ++writes;
    if (write_fault) return tl::make_unexpected(*write_fault);
    // The switches are tried in order: a fault comes first, then dropping, then corrupting. With
    // drop_writes set, corrupt_writes_with has no effect.
    if (drop_writes) return {};
    entries[target_name] = Entry{user_name, corrupt_writes_with.value_or(secret)};
    return {};
  };
  store.remove = [this](const std::string& target_name) -> tl::expected<void, CredentialFault> {
    std::scoped_lock lock(mutex);
    ++removes;
    if (remove_fault) return tl::make_unexpected(*remove_fault);
    // Erasing an absent key does nothing, which gives the success the store promises for a missing
    // entry.
    entries.erase(target_name);
    return {};
  };
  return store;
}

}  // namespace kv::platform
