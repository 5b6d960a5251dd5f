// SecretStore over the freedesktop Secret Service through libsecret.
//
// libsecret's simple lookup answers "nothing" both for a missing item and for
// an item in a locked collection (and with a display it may raise an unlock
// prompt and wait forever). So the read searches without unlocking, takes the
// value only from unlocked items, and calls "nothing" a missing item only when
// no locked item matched and the default collection, where a new item would
// go, is unlocked.
#include <libsecret/secret.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "base/mutex.h"
#include "platform/secret_store.h"

namespace kes {
namespace {

const SecretSchema* schema() {
  // Match on the attributes alone so items written by other tools under the
  // same pair are found too.
  static const SecretSchema kSchema = {
      "com.veltro.selvaran_secure_storage",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
  };
  return &kSchema;
}

// Owns a GError and turns it into our error value.
struct GErrorHolder {
  GError* error = nullptr;
  ~GErrorHolder() {
    if (error != nullptr) g_error_free(error);
  }
  Error toError(const char* prefix) const {
    return Error::Wrap(prefix,
                       Error::New(error != nullptr && error->message != nullptr ? error->message : "unknown error"));
  }
};

template <typename T>
struct GObjectRef {
  T* ptr = nullptr;
  ~GObjectRef() {
    if (ptr != nullptr) g_object_unref(ptr);
  }
};

struct ItemList {
  GList* list = nullptr;
  ~ItemList() { g_list_free_full(list, g_object_unref); }
};

struct Attributes {
  GHashTable* table = g_hash_table_new(g_str_hash, g_str_equal);
  Attributes(const std::string& service, const std::string& account) {
    g_hash_table_insert(table, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
    g_hash_table_insert(table, const_cast<char*>("account"), const_cast<char*>(account.c_str()));
  }
  ~Attributes() { g_hash_table_unref(table); }
};

Error unreachable(const GErrorHolder& err) {
  return Error::WrapAs(
      ErrSecretServiceUnreachable(),
      Error::New(err.error != nullptr && err.error->message != nullptr ? err.error->message : "unknown error"));
}

// No secret service on the bus (none running and none to start, or no bus
// at all) shows only once a call is made: the proxy itself is made lazily.
bool serviceMissing(const GErrorHolder& err) {
  return g_error_matches(err.error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
         g_error_matches(err.error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
         g_error_matches(err.error, G_DBUS_ERROR, G_DBUS_ERROR_NO_SERVER) ||
         g_error_matches(err.error, G_IO_ERROR, G_IO_ERROR_NOT_FOUND) ||
         g_error_matches(err.error, G_IO_ERROR, G_IO_ERROR_CONNECTION_REFUSED);
}

// A failed call's error: the service's absence as such, anything else as it came.
Error callFailure(const GErrorHolder& err, const char* prefix) {
  return serviceMissing(err) ? unreachable(err) : err.toError(prefix);
}

enum class DefaultCollection { kMissing, kLocked, kUnlocked };

// The state of the collection that new items go to.
Result<DefaultCollection> defaultCollectionState(SecretService* service) {
  GErrorHolder err;
  GObjectRef<SecretCollection> collection{secret_collection_for_alias_sync(
      service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &err.error)};
  if (err.error != nullptr) return std::unexpected(callFailure(err, "could not open the default collection"));
  if (collection.ptr == nullptr) return DefaultCollection::kMissing;
  return secret_collection_get_locked(collection.ptr) ? DefaultCollection::kLocked : DefaultCollection::kUnlocked;
}

// One prompt request, run on a main context of its own so the callbacks of
// libsecret's asynchronous calls reach it whatever thread asked.
class AccessRequest {
 public:
  explicit AccessRequest(GCancellable* cancel) : cancel_(cancel) { g_main_context_push_thread_default(context_); }
  ~AccessRequest() {
    g_main_context_pop_thread_default(context_);
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }

  // Returns when the user has answered (or dismissed) the prompt, the
  // service failed, or the store is being destroyed.
  void run() {
    GErrorHolder err;
    GObjectRef<SecretService> service{secret_service_get_sync(SECRET_SERVICE_NONE, cancel_, &err.error)};
    if (service.ptr == nullptr) return;
    GObjectRef<SecretCollection> collection{secret_collection_for_alias_sync(
        service.ptr, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, cancel_, &err.error)};
    if (err.error != nullptr) return;
    if (collection.ptr == nullptr) {
      secret_collection_create(service.ptr, "Default keyring", SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_CREATE_NONE,
                               cancel_, &AccessRequest::created, this);
    } else if (secret_collection_get_locked(collection.ptr)) {
      GList one = {collection.ptr, nullptr, nullptr};
      secret_service_unlock(service.ptr, &one, cancel_, &AccessRequest::unlocked, this);
    } else {
      return;
    }
    g_main_loop_run(loop_);
  }

 private:
  static void created(GObject*, GAsyncResult* result, gpointer self) {
    GErrorHolder err;
    GObjectRef<SecretCollection> made{secret_collection_create_finish(result, &err.error)};
    static_cast<AccessRequest*>(self)->finish();
  }
  static void unlocked(GObject* source, GAsyncResult* result, gpointer self) {
    GErrorHolder err;
    GList* objects = nullptr;
    secret_service_unlock_finish(SECRET_SERVICE(source), result, &objects, &err.error);
    g_list_free_full(objects, g_object_unref);
    static_cast<AccessRequest*>(self)->finish();
  }
  void finish() { g_main_loop_quit(loop_); }

  GCancellable* const cancel_;
  GMainContext* context_ = g_main_context_new();
  GMainLoop* loop_ = g_main_loop_new(context_, FALSE);
};

class LibsecretStore : public SecretStore {
 public:
  LibsecretStore() = default;
  LibsecretStore(const LibsecretStore&) = delete;
  LibsecretStore& operator=(const LibsecretStore&) = delete;
  ~LibsecretStore() override {
    g_cancellable_cancel(cancel_);
    if (accessThread_.joinable()) accessThread_.join();
    g_object_unref(cancel_);
  }

  // A prompt may stay up for as long as the user leaves it: it runs on a
  // thread of its own, one at a time; a request made while one is up is
  // answered by that one's `done`.
  Status RequestAccess(std::function<void()> done) override {
    if (!HasDesktopSession()) return Fail("no desktop session to show a keyring prompt");
    MutexLock lock(accessMu_);
    if (accessRunning_) return {};
    if (accessThread_.joinable()) accessThread_.join();
    accessRunning_ = true;
    accessThread_ = std::thread([this, done = std::move(done)] {
      AccessRequest(cancel_).run();
      {
        MutexLock lock(accessMu_);
        accessRunning_ = false;
      }
      if (done && !g_cancellable_is_cancelled(cancel_)) done();
    });
    return {};
  }

  Result<std::string> Read(std::string_view service_name, std::string_view account_name) override {
    GErrorHolder err;
    GObjectRef<SecretService> service{secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &err.error)};
    if (service.ptr == nullptr) return std::unexpected(unreachable(err));

    const std::string s(service_name), a(account_name);
    Attributes attrs(s, a);
    ItemList items{secret_service_search_sync(
        service.ptr, schema(), attrs.table,
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS), nullptr, &err.error)};
    if (err.error != nullptr) return std::unexpected(callFailure(err, "secret search failed"));

    bool sawLocked = false;
    for (GList* l = items.list; l != nullptr; l = l->next) {
      auto* item = static_cast<SecretItem*>(l->data);
      if (secret_item_get_locked(item)) {
        sawLocked = true;
        continue;
      }
      SecretValue* value = secret_item_get_secret(item);
      if (value == nullptr) continue;
      gsize length = 0;
      const gchar* data = secret_value_get(value, &length);
      std::string bytes(data != nullptr ? data : "", data != nullptr ? length : 0);
      secret_value_unref(value);
      return bytes;
    }
    if (sawLocked) return std::unexpected(ErrSecretStoreLocked());

    auto state = defaultCollectionState(service.ptr);
    if (!state) return std::unexpected(state.error());
    if (*state == DefaultCollection::kLocked) return std::unexpected(ErrSecretStoreLocked());
    return std::unexpected(ErrSecretNotFound());
  }

  Status Write(std::string_view service_name, std::string_view account_name, std::string_view bytes) override {
    // Storing into a missing or locked collection makes the keyring ask the
    // user (create or unlock a keyring) and waits for the answer with no
    // limit; start-up runs this with no one to answer on a headless machine.
    // Refuse instead: the settings then stay in memory, as for any key error.
    {
      GErrorHolder err;
      GObjectRef<SecretService> service{secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &err.error)};
      if (service.ptr == nullptr) return std::unexpected(unreachable(err));
      auto state = defaultCollectionState(service.ptr);
      if (!state) return std::unexpected(state.error());
      if (*state == DefaultCollection::kMissing) return std::unexpected(ErrSecretStoreMissing());
      if (*state == DefaultCollection::kLocked) return std::unexpected(ErrSecretStoreLocked());
    }
    const std::string s(service_name), a(account_name);
    SecretValue* value = secret_value_new(bytes.data(), static_cast<gssize>(bytes.size()), "application/octet-stream");
    GErrorHolder err;
    const gboolean ok =
        secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, "Kestrune settings key", value, nullptr,
                                          &err.error, "service", s.c_str(), "account", a.c_str(), nullptr);
    secret_value_unref(value);
    if (!ok) return std::unexpected(callFailure(err, "secret store failed"));
    return {};
  }

 private:
  GCancellable* const cancel_ = g_cancellable_new();
  Mutex accessMu_;  // a leaf lock: guards the two below
  bool accessRunning_ KES_GUARDED_BY(accessMu_) = false;
  std::thread accessThread_ KES_GUARDED_BY(accessMu_);
};

}  // namespace

bool HasDesktopSession() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}

std::unique_ptr<SecretStore> NewSystemSecretStore() { return std::make_unique<LibsecretStore>(); }

}  // namespace kes
