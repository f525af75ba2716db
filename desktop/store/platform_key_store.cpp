#include "desktop/store/platform_key_store.hpp"

#include "base/logging.hpp"

namespace kestro::desktop {

namespace {
constexpr log::Target kLog{"kestro_desktop::key_store"};
}  // namespace

PlatformKeyStore::PlatformKeyStore(SecretServiceConnecting connect,
                                   std::shared_ptr<const KeyStoring> directory)
    : connect_(std::move(connect)),
      directory_(std::move(directory)),
      description_(directory_->description()),
      place_(directory_->place()) {}

std::string PlatformKeyStore::description() const {
  std::lock_guard lock(mutex_);
  return description_;
}

std::string PlatformKeyStore::place() const {
  {
    std::lock_guard lock(mutex_);
    if (chosen_) return place_;
  }
  // No call has needed a key yet: the place is where a new key would go.
  auto service = secret_service();
  return service ? service->place() : directory_->place();
}

void PlatformKeyStore::used(const KeyStoring& store) const {
  std::string description = store.description();
  std::string place = store.place();
  std::lock_guard lock(mutex_);
  description_ = std::move(description);
  place_ = std::move(place);
  chosen_ = true;
}

std::shared_ptr<const SecretKeyStoring> PlatformKeyStore::secret_service() const {
  auto service = connect_();
  if (!service) {
    kLog.debug("Using the key-store directory: {}", format_error_chain(service.error()));
    return nullptr;
  }
  return std::move(*service);
}

Result<StorageKey> PlatformKeyStore::move_into(const SecretKeyStoring& service,
                                               StorageKey key) const {
  // Every failure keeps the file and hands out the key read from it.
  if (Status stored = service.store_storage_key(key); !stored) {
    kLog.warn("The credential key could not be moved into the Secret Service; it stays in {}: {}",
              directory_->place(), format_error_chain(stored.error()));
    used(*directory_);
    return key;
  }
  auto copy = service.load_storage_key(key.key_id);
  if (!copy || copy->key.view() != key.key.view()) {
    kLog.warn("The credential key stored in the Secret Service did not read back; it stays in {}{}",
              directory_->place(), copy ? std::string() : ": " + format_error_chain(copy.error()));
    used(*directory_);
    return key;
  }
  used(service);
  if (Status removed = directory_->delete_storage_key(key.key_id); !removed) {
    kLog.warn("The credential key is in the Secret Service, but its file could not be removed: {}",
              format_error_chain(removed.error()));
  } else {
    kLog.info("Moved the credential key from {} into the Secret Service.", directory_->place());
  }
  return key;
}

Result<StorageKey> PlatformKeyStore::load_storage_key(std::string_view key_id) const {
  auto service = secret_service();
  if (!service) {
    used(*directory_);
    return directory_->load_storage_key(key_id);
  }
  auto found = service->load_storage_key(key_id);
  if (found) {
    used(*service);
    // A file left behind by a removal that failed goes once the two agree.
    if (auto stale = directory_->load_storage_key(key_id);
        stale && stale->key.view() == found->key.view()) {
      if (Status removed = directory_->delete_storage_key(key_id); !removed) {
        kLog.warn("The credential key's old file could not be removed: {}",
                  format_error_chain(removed.error()));
      }
    }
    return found;
  }
  if (!found.error().is(KeyStoreError::NoSuchKey)) {
    used(*service);
    return found;
  }
  auto from_file = directory_->load_storage_key(key_id);
  if (!from_file) {
    used(from_file.error().is(KeyStoreError::NoSuchKey) ? static_cast<const KeyStoring&>(*service)
                                                        : *directory_);
    return from_file.error().is(KeyStoreError::NoSuchKey) ? std::move(found) : from_file;
  }
  return move_into(*service, std::move(*from_file));
}

Result<StorageKey> PlatformKeyStore::create_storage_key(std::string_view prefix) const {
  auto service = secret_service();
  const KeyStoring& store = service ? static_cast<const KeyStoring&>(*service) : *directory_;
  used(store);
  return store.create_storage_key(prefix);
}

Status PlatformKeyStore::delete_storage_key(std::string_view key_id) const {
  auto service = secret_service();
  if (service) {
    used(*service);
    if (Status removed = service->delete_storage_key(key_id); !removed) return removed;
  } else {
    used(*directory_);
  }
  return directory_->delete_storage_key(key_id);
}

std::string PlatformKeyStore::description_of(std::string_view key_id) const {
  auto service = secret_service();
  if (!service) return directory_->description();
  if (!service->load_storage_key(key_id) && directory_->load_storage_key(key_id)) {
    return directory_->description();
  }
  return service->description();
}

std::shared_ptr<PlatformKeyStore> platform_key_store(
    std::filesystem::path directory, std::shared_ptr<const cli::EnvironmentReading> env) {
  SecretServiceConnecting connect =
      [env = std::move(env)]() -> Result<std::shared_ptr<const SecretKeyStoring>> {
    auto service =
        SecretServiceKeyStore::connect(*env, kSecretServiceDeadline, kSecretServiceCallDeadline);
    if (!service) return pass_error(service);
    return std::shared_ptr<const SecretKeyStoring>(std::move(*service));
  };
  return std::make_shared<PlatformKeyStore>(std::move(connect),
                                            std::make_shared<FileKeyStore>(std::move(directory)));
}

}  // namespace kestro::desktop
