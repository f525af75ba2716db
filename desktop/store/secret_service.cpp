#include "desktop/store/secret_service.hpp"

#include <libsecret/secret.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace kestro::desktop {

namespace {

using E = SecretServiceError;

// Cancels its GCancellable when the deadline passes before the guarded call returns.
class Deadline {
 public:
  explicit Deadline(std::chrono::milliseconds limit) : cancellable_(g_cancellable_new()) {
    watcher_ = std::thread([this, limit] {
      std::unique_lock lock(mutex_);
      if (!done_cv_.wait_for(lock, limit, [this] { return done_; })) {
        g_cancellable_cancel(cancellable_);
      }
    });
  }
  ~Deadline() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    done_cv_.notify_one();
    watcher_.join();
    g_object_unref(cancellable_);
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  GCancellable* get() const { return cancellable_; }
  bool passed() const { return g_cancellable_is_cancelled(cancellable_) != 0; }

 private:
  GCancellable* cancellable_;
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  std::thread watcher_;
};

// The GError's text (libsecret's and GDBus's messages name objects and methods, never a secret),
// and frees it.
std::string take_message(GError* error) {
  std::string text = error != nullptr && error->message != nullptr ? error->message : "unknown";
  if (error != nullptr) g_error_free(error);
  return text;
}

Error key_store_other(std::string text) {
  return Error(KeyStoreError::Other,
               "The key access method encountered an error; Cause: " + std::move(text));
}

Error call_failure(GError* error, const Deadline& deadline) {
  if (deadline.passed()) {
    if (error != nullptr) g_error_free(error);
    return key_store_other("the Secret Service did not answer in time");
  }
  return key_store_other(take_message(error));
}

const SecretSchema& key_schema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = kSecretSchemaName.data();
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0].name = "target";
    s.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    return s;
  }();
  return schema;
}

// The one attribute of an item, as libsecret takes it.
struct Attributes {
  explicit Attributes(const std::string& target)
      : table(g_hash_table_new(g_str_hash, g_str_equal)) {
    g_hash_table_insert(table, const_cast<char*>("target"), const_cast<char*>(target.c_str()));
  }
  ~Attributes() { g_hash_table_unref(table); }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
  GHashTable* table;
};

bool user_socket(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == ::geteuid();
}

}  // namespace

struct SecretServiceKeyStore::Service {
  SecretService* service = nullptr;
  ~Service() {
    if (service != nullptr) g_object_unref(service);
  }
};

std::optional<std::string> session_bus_address(const cli::EnvironmentReading& env) {
  if (auto address = env.read("DBUS_SESSION_BUS_ADDRESS"); address && !address->empty()) {
    // An autolaunch address would have the library start a bus of its own.
    if (address->find("autolaunch:") != std::string::npos) return std::nullopt;
    return address;
  }
  if (auto runtime = env.read("XDG_RUNTIME_DIR");
      runtime && !runtime->empty() && runtime->front() == '/') {
    const std::string bus = *runtime + "/bus";
    if (user_socket(bus)) return "unix:path=" + bus;
  }
  return std::nullopt;
}

SecretServiceKeyStore::SecretServiceKeyStore(std::unique_ptr<Service> service,
                                             std::chrono::milliseconds deadline)
    : service_(std::move(service)), deadline_(deadline) {}

SecretServiceKeyStore::~SecretServiceKeyStore() = default;

Result<std::shared_ptr<SecretServiceKeyStore>> SecretServiceKeyStore::connect(
    const cli::EnvironmentReading& env, std::chrono::milliseconds deadline,
    std::chrono::milliseconds call_deadline) {
  if (!session_bus_address(env)) {
    return fail(E::NoBus, "no session bus is named by the environment");
  }
  Deadline limit(deadline);
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, limit.get(), &error);
  if (bus == nullptr) {
    return fail(E::NotAnswering,
                "the session bus did not answer: " +
                    (limit.passed() ? std::string("timed out") : take_message(error)));
  }
  g_object_unref(bus);  // the library keeps the session bus for the process
  auto service = std::make_unique<Service>();
  service->service = secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr,
                                              SECRET_SERVICE_OPEN_SESSION, limit.get(), &error);
  if (service->service == nullptr) {
    return fail(E::NotAnswering,
                "no Secret Service answered on the session bus: " +
                    (limit.passed() ? std::string("timed out") : take_message(error)));
  }
  return std::shared_ptr<SecretServiceKeyStore>(
      new SecretServiceKeyStore(std::move(service), call_deadline));
}

Result<StorageKey> SecretServiceKeyStore::load_storage_key(std::string_view key_id) const {
  const std::string target = storage_key_target_name(key_id);
  Attributes attributes(target);
  Deadline limit(deadline_);
  GError* error = nullptr;
  SecretValue* value = secret_service_lookup_sync(service_->service, &key_schema(),
                                                  attributes.table, limit.get(), &error);
  if (value == nullptr) {
    if (error != nullptr || limit.passed()) return std::unexpected(call_failure(error, limit));
    return std::unexpected(Error(KeyStoreError::NoSuchKey, "No such key: " + std::string(key_id)));
  }
  gsize length = 0;
  const gchar* bytes = secret_value_get(value, &length);
  SecretBytes key(std::string_view(bytes, length));
  secret_value_unref(value);  // libsecret wipes its secure memory
  if (key.size() != 32) {
    return std::unexpected(
        key_store_other("the Secret Service item " + target + " has the wrong size"));
  }
  return StorageKey{std::string(key_id), std::move(key)};
}

Status SecretServiceKeyStore::store_storage_key(const StorageKey& key) const {
  const std::string target = storage_key_target_name(key.key_id);
  Attributes attributes(target);
  const std::string label = "Kestro Desktop credential key " + key.key_id;
  SecretValue* value =
      secret_value_new(key.key.data(), static_cast<gssize>(key.key.size()), "text/plain");
  Deadline limit(deadline_);
  GError* error = nullptr;
  const gboolean stored = secret_service_store_sync(service_->service, &key_schema(),
                                                    attributes.table, SECRET_COLLECTION_DEFAULT,
                                                    label.c_str(), value, limit.get(), &error);
  secret_value_unref(value);
  if (!stored) return std::unexpected(call_failure(error, limit));
  return {};
}

Result<StorageKey> SecretServiceKeyStore::create_storage_key(std::string_view prefix) const {
  auto fresh = new_storage_key(prefix);
  if (!fresh) return pass_error(fresh);
  auto existing = load_storage_key(fresh->key_id);
  if (existing) {
    return std::unexpected(Error(KeyStoreError::KeyGeneration,
                                 "A suitable encryption key ID could not be allocated."));
  }
  if (!existing.error().is(KeyStoreError::NoSuchKey)) {
    return pass_error(existing);
  }
  if (Status stored = store_storage_key(*fresh); !stored) {
    return pass_error(stored);
  }
  return std::move(*fresh);
}

Status SecretServiceKeyStore::delete_storage_key(std::string_view key_id) const {
  const std::string target = storage_key_target_name(key_id);
  Attributes attributes(target);
  Deadline limit(deadline_);
  GError* error = nullptr;
  // FALSE without an error: no such item, which counts as removed.
  if (!secret_service_clear_sync(service_->service, &key_schema(), attributes.table, limit.get(),
                                 &error) &&
      (error != nullptr || limit.passed())) {
    return std::unexpected(call_failure(error, limit));
  }
  return {};
}

}  // namespace kestro::desktop
