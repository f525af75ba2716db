#include "desktop/store/credential_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/base64.hpp"
#include "base/files.hpp"
#include "base/unicode.hpp"
#include "desktop/store/credential_container.hpp"

namespace kestro::desktop {

namespace {

using E = CredentialStorageError;

Error storage_error(E kind, std::string text, std::optional<Error> cause = std::nullopt) {
  if (cause) return Error::with_context(kind, std::move(text), std::move(*cause));
  return Error(kind, std::move(text));
}

Error key_loading(Error source, const KeyStoring& store) {
  return storage_error(E::KeyLoading,
                       "The credential file could not be decrypted because the key could not be "
                       "loaded from " +
                           store.description(),
                       std::move(source));
}

Error encryption(const Error& container_failure) {
  return storage_error(E::Encryption,
                       "The credentials could not be encrypted or decrypted; Cause: " +
                           container_failure.message() + ".");
}

// The largest credential file read.
constexpr size_t kMaxCredentialFile = 16u << 20;

// The whole file; nothing when it does not exist.
Result<std::optional<std::string>> read_file(const std::filesystem::path& path) {
  auto text = read_regular_file(path, kMaxCredentialFile);
  if (!text) {
    return std::unexpected(
        storage_error(E::Io, "The credential file could not be accessed", std::move(text.error())));
  }
  return text;
}

Result<std::optional<EncryptedJsonEnvelope>> read_envelope(const std::filesystem::path& path) {
  auto bytes = read_file(path);
  if (!bytes) return pass_error(bytes);
  if (!*bytes) return std::optional<EncryptedJsonEnvelope>();
  auto envelope = read_encrypted_envelope(**bytes);
  if (!envelope) {
    return std::unexpected(storage_error(E::EnvelopeJsonDeserialization,
                                         "The credential encryption envelope could not be "
                                         "deserialized.",
                                         envelope.error()));
  }
  return std::optional<EncryptedJsonEnvelope>(std::move(*envelope));
}

}  // namespace

struct EncryptedJsonFile::State {
  std::optional<StorageKey> key;
  std::optional<StoredCredentials> credentials;
};

Status check_storage_directory(const std::filesystem::path& dir) {
  auto failure = [&](std::string text) {
    return std::unexpected(storage_error(E::FSPermissionsError,
                                         "The credential storage path has incorrect permissions",
                                         Error(std::move(text))));
  };
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return failure("create " + dir.string() + ": " + ec.message());
  const uid_t me = ::geteuid();
  const auto absolute = std::filesystem::absolute(dir, ec);
  if (ec) return failure(dir.string() + ": " + ec.message());
  std::filesystem::path walked;
  for (const auto& part : absolute) {
    walked /= part;
    const bool leaf = walked == absolute;
    struct stat st {};
    if ((leaf ? ::lstat(walked.c_str(), &st) : ::stat(walked.c_str(), &st)) != 0) {
      return failure("inspect " + walked.string() + ": " + std::strerror(errno));
    }
    if (!S_ISDIR(st.st_mode)) return failure(walked.string() + " is not a directory");
    if (leaf) {
      if (st.st_uid != me) return failure(walked.string() + " is not owned by this user");
      if ((st.st_mode & 022) != 0) {
        return failure(walked.string() + " is writable by other users");
      }
    } else {
      if (st.st_uid != 0 && st.st_uid != me) {
        return failure(walked.string() + " is owned by another user");
      }
      if ((st.st_mode & 022) != 0 && (st.st_mode & S_ISVTX) == 0) {
        return failure(walked.string() + " is writable by other users");
      }
    }
  }
  return {};
}

std::string EncryptedJsonFile::fmt() const {
  return "EncryptedJsonFile: " + path_.string() + " (key in " + key_store_->place() + ")";
}

Result<EncryptedJsonFile::State> EncryptedJsonFile::load_state() const {
  auto envelope = read_envelope(path_);
  if (!envelope) return pass_error(envelope);
  State state;
  if (!*envelope) return state;
  auto key = key_store_->load_storage_key((*envelope)->key_id);
  if (!key) return std::unexpected(key_loading(std::move(key.error()), *key_store_));
  auto container = decode_base64((*envelope)->protected_);
  if (!container) {
    return std::unexpected(storage_error(E::Base64Decode,
                                         "The encrypted credentials were not stored in base64 "
                                         "format.",
                                         Error("Invalid base64")));
  }
  auto plaintext = open_container(key->key.view(), *container);
  if (!plaintext) return std::unexpected(encryption(plaintext.error()));
  if (!unicode::is_valid_utf8(plaintext->view())) {
    return std::unexpected(storage_error(E::Utf8Decode,
                                         "The encrypted credentials were not stored as UTF-8.",
                                         Error("invalid utf-8 sequence")));
  }
  if (!plaintext->empty()) {
    auto credentials = read_stored_credentials(plaintext->view());
    if (!credentials) {
      return std::unexpected(storage_error(E::CredentialJsonDeserialization,
                                           "The credentials could not be deserialized.",
                                           credentials.error()));
    }
    state.credentials = std::move(*credentials);
  }
  state.key = std::move(*key);
  return state;
}

Result<std::optional<StoredCredentials>> EncryptedJsonFile::load() {
  auto state = load_state();
  if (!state) return pass_error(state);
  return std::move(state->credentials);
}

Status EncryptedJsonFile::store(const CredentialUpdate& update) {
  auto state = load_state();
  if (!state) return pass_error(state);
  std::optional<StoredCredentials> next = update(std::move(state->credentials));

  if (!state->key) {
    auto created = key_store_->create_storage_key(kKeyIdPrefix);
    if (!created) return std::unexpected(key_loading(std::move(created.error()), *key_store_));
    state->key = std::move(*created);
  }
  SecretBytes plaintext;
  if (next) {
    std::string text = to_json_text(*next);
    plaintext = SecretBytes(text);
    OPENSSL_cleanse(text.data(), text.size());
  }
  auto container = seal_container(state->key->key.view(), plaintext.view());
  if (!container) return std::unexpected(encryption(container.error()));

  const std::string envelope =
      to_json_text(EncryptedJsonEnvelope{state->key->key_id, encode_base64(*container)});

  const auto dir = path_.parent_path();
  if (dir.empty()) {
    return std::unexpected(
        storage_error(E::Io, "The credential file could not be accessed",
                      Error("The credentials file path lacks a parent directory.")));
  }
  Status checked = check_storage_directory(dir);
  if (!checked) return checked;

  Status replaced = replace_file(path_, envelope, 0600);
  if (!replaced) {
    Error cause = std::move(replaced.error());
    if (cause.is(FileError::Rename)) {
      return std::unexpected(storage_error(E::Overwrite, "The credentials could not be serialized.",
                                           std::move(cause)));
    }
    return std::unexpected(
        storage_error(E::Io, "The credential file could not be accessed", std::move(cause)));
  }
  return {};
}

Result<std::optional<CredentialKeyLocation>> EncryptedJsonFile::key_location() {
  auto envelope = read_envelope(path_);
  if (!envelope) return pass_error(envelope);
  if (!*envelope) return std::optional<CredentialKeyLocation>();
  return std::optional<CredentialKeyLocation>(
      CredentialKeyLocation{key_store_->description_of((*envelope)->key_id),
                            storage_key_target_name((*envelope)->key_id)});
}

Status EncryptedJsonFile::remove_key() {
  auto envelope = read_envelope(path_);
  if (!envelope) return pass_error(envelope);
  if (!*envelope) return {};
  Status removed = key_store_->delete_storage_key((*envelope)->key_id);
  if (!removed) {
    return std::unexpected(storage_error(
        E::KeyDeletion, "The encryption key could not be removed from " + key_store_->description(),
        std::move(removed.error())));
  }
  return {};
}

Result<std::unique_ptr<CredentialStorage>> credential_storage_for(
    const std::filesystem::path& config_dir, const std::filesystem::path& key_store_dir) {
  std::error_code ec;
  std::filesystem::create_directories(config_dir, ec);
  if (ec) {
    return std::unexpected(Error("create " + config_dir.string() + ": " + ec.message()));
  }
  return std::unique_ptr<CredentialStorage>(std::make_unique<EncryptedJsonFile>(
      config_dir / "credentials.json", FileKeyStore(key_store_dir)));
}

}  // namespace kestro::desktop
