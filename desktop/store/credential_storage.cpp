#include "desktop/store/credential_storage.hpp"

namespace kestro::desktop {

Result<std::optional<StoredCredentials>> InMemoryCredentialStorage::load() {
  std::lock_guard lock(mutex_);
  if (failure_) {
    Error e = std::move(*failure_);
    failure_.reset();
    return std::unexpected(std::move(e));
  }
  return stored_;
}

Status InMemoryCredentialStorage::store(const CredentialUpdate& update) {
  std::lock_guard lock(mutex_);
  if (failure_) {
    Error e = std::move(*failure_);
    failure_.reset();
    return std::unexpected(std::move(e));
  }
  stored_ = update(stored_);
  return {};
}

Result<std::optional<CredentialKeyLocation>> InMemoryCredentialStorage::key_location() {
  return std::optional<CredentialKeyLocation>{};
}

Status InMemoryCredentialStorage::remove_key() { return {}; }

void InMemoryCredentialStorage::fail_next(Error error) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(error);
}

}  // namespace kestro::desktop
