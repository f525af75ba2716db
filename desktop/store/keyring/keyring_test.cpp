// The credential key in a real Secret Service: gnome-keyring-daemon on a private session bus
// (testing/secret_service/run_with_keyring.sh), with secret-tool as the independent reader. The
// store and read-back, the move out of the key-store directory with a failure at each step, the
// fallback where no bus is named, a bus that never answers, `jxd login` and `jxd pristine`, and a
// copy of the data directory in another user's hands.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "base/cli.hpp"
#include "desktop/common/credential_records.hpp"
#include "desktop/login/login_process_util.hpp"
#include "desktop/store/credential_store.hpp"
#include "desktop/store/platform_key_store.hpp"
#include "desktop/store/secret_service.hpp"
#include "testing/test_ca.hpp"

namespace kestro::desktop {
namespace {
namespace fs = std::filesystem;
using kestro::testing::TempDir;

struct Output {
  int status = -1;
  std::string text;
};

// Runs a shell command line (the tests' own fixed commands and paths), its standard output and
// error together.
Output sh(const std::string& command) {
  Output out;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.text.append(buffer, n);
  int rc = ::pclose(pipe);
  out.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

// What secret-tool finds for the key's target (empty when none).
std::string secret_tool_lookup(std::string_view key_id) {
  return sh("secret-tool lookup target '" + storage_key_target_name(key_id) + "'").text;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string key_id_of(const fs::path& credential_file) {
  const std::string text = read_text(credential_file);
  const auto at = text.find("kestro_desktop_");
  return at == std::string::npos ? std::string() : text.substr(at, 36);
}

StoredCredentials brokered() {
  return StoredCredentials{KestroIdpBrokeredStoredCredentials{
      "kestro:prod:tenant:user_identity:oidc:id", "kestro.io", "access-token-value",
      "2026-03-01T01:00:00+00:00", "refresh-token-value"}};
}

CredentialUpdate put(StoredCredentials credentials) {
  return [credentials](std::optional<StoredCredentials>) { return credentials; };
}

// The program's store for a credential file: the Secret Service of this process's bus.
EncryptedJsonFile live_store_for(const fs::path& file, const fs::path& keys) {
  return EncryptedJsonFile(file, platform_key_store(keys, cli::process_environment()));
}

class Keyring : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* why = std::getenv("KESTRO_TEST_NO_KEYRING")) GTEST_SKIP() << why;
    ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr);
  }
  fs::path file() const { return dir_.path() / "Config" / "credentials.json"; }
  fs::path keys() const { return dir_.path() / "KeyStore"; }
  fs::path key_file(std::string_view id) const { return keys() / storage_key_target_name(id); }

  // The program's store: the Secret Service of this process's bus.
  EncryptedJsonFile live_store() const {
    return EncryptedJsonFile(file(), platform_key_store(keys(), cli::process_environment()));
  }
  // The store where the environment names no bus: the key-store directory.
  EncryptedJsonFile headless_store() const {
    return EncryptedJsonFile(file(),
                             platform_key_store(keys(), std::make_shared<cli::MapEnvironment>()));
  }

  TempDir dir_;
};

TEST_F(Keyring, TheKeyIsStoredInTheSecretServiceAndReadBackBySecretTool) {
  auto store = live_store();
  // Before any key exists the description names where one would go.
  EXPECT_EQ(store.fmt(), "EncryptedJsonFile: " + file().string() + " (key in the Secret Service)");
  ASSERT_TRUE(store.store(put(brokered())));
  const std::string id = key_id_of(file());
  ASSERT_EQ(id.size(), 36u) << read_text(file());
  const std::string key = secret_tool_lookup(id);
  EXPECT_EQ(key.size(), 32u) << key;
  EXPECT_FALSE(fs::exists(keys()) && !fs::is_empty(keys()));  // nothing in the directory
  EXPECT_EQ(store.fmt(), "EncryptedJsonFile: " + file().string() + " (key in the Secret Service)");

  auto loaded = live_store().load();
  ASSERT_TRUE(loaded) << format_error_chain(loaded.error());
  ASSERT_TRUE(*loaded);
  EXPECT_EQ(**loaded, brokered());

  auto location = store.key_location();
  ASSERT_TRUE(location);
  ASSERT_TRUE(*location);
  EXPECT_EQ((*location)->storage_description, "Secret Service");
  EXPECT_EQ((*location)->key_name, storage_key_target_name(id));

  // Removing the key empties the item; a second removal finds nothing and succeeds; the file
  // stays and no longer decrypts.
  ASSERT_TRUE(store.remove_key());
  EXPECT_EQ(secret_tool_lookup(id), "");
  EXPECT_TRUE(store.remove_key());
  EXPECT_TRUE(fs::exists(file()));
  auto gone = live_store().load();
  ASSERT_FALSE(gone);
  EXPECT_EQ(format_error_chain(gone.error()),
            "The credential file could not be decrypted because the key could not be loaded "
            "from Secret Service; No such key: " +
                id);
}

TEST_F(Keyring, WhereNoBusIsNamedTheKeyStoreDirectoryServes) {
  using Vars = std::map<std::string, std::string, std::less<>>;
  for (const Vars& vars : {Vars{}, Vars{{"DBUS_SESSION_BUS_ADDRESS", "autolaunch:"}},
                           Vars{{"XDG_RUNTIME_DIR", "/nonexistent"}}}) {
    const cli::MapEnvironment env(vars);
    auto connected =
        SecretServiceKeyStore::connect(env, kSecretServiceDeadline, kSecretServiceCallDeadline);
    ASSERT_FALSE(connected);
    EXPECT_TRUE(connected.error().is(SecretServiceError::NoBus));
  }
  auto store = headless_store();
  ASSERT_TRUE(store.store(put(brokered())));
  const std::string id = key_id_of(file());
  EXPECT_EQ(read_text(key_file(id)).size(), 32u);
  EXPECT_EQ(secret_tool_lookup(id), "");
  EXPECT_EQ(store.fmt(),
            "EncryptedJsonFile: " + file().string() + " (key in " + keys().string() + ")");
  auto location = store.key_location();
  ASSERT_TRUE(location && *location);
  EXPECT_EQ((*location)->storage_description, "Credential Manager");
  ASSERT_TRUE(store.remove_key());
  EXPECT_FALSE(fs::exists(key_file(id)));
}

// A key store that fails one chosen call of the store it wraps.
class FailingSecretStore final : public SecretKeyStoring {
 public:
  enum class Step { None, Store, ReadBack, WrongReadBack };
  FailingSecretStore(std::shared_ptr<const SecretKeyStoring> real, Step step)
      : real_(std::move(real)), step_(step) {}
  std::string description() const override { return real_->description(); }
  std::string place() const override { return real_->place(); }
  Result<StorageKey> load_storage_key(std::string_view id) const override {
    auto key = real_->load_storage_key(id);
    if (key && stored_) {
      if (step_ == Step::ReadBack) return fail(KeyStoreError::Other, "read-back refused");
      if (step_ == Step::WrongReadBack) key->key.data()[0] ^= 1;
    }
    return key;
  }
  Result<StorageKey> create_storage_key(std::string_view prefix) const override {
    return real_->create_storage_key(prefix);
  }
  Status delete_storage_key(std::string_view id) const override {
    return real_->delete_storage_key(id);
  }
  Status store_storage_key(const StorageKey& key) const override {
    if (step_ == Step::Store) return fail(KeyStoreError::Other, "store refused");
    stored_ = true;
    return real_->store_storage_key(key);
  }

 private:
  std::shared_ptr<const SecretKeyStoring> real_;
  Step step_;
  mutable bool stored_ = false;
};

class FailingDirectory final : public KeyStoring {
 public:
  explicit FailingDirectory(fs::path dir) : real_(std::move(dir)) {}
  std::string description() const override { return real_.description(); }
  std::string place() const override { return real_.place(); }
  Result<StorageKey> load_storage_key(std::string_view id) const override {
    return real_.load_storage_key(id);
  }
  Result<StorageKey> create_storage_key(std::string_view prefix) const override {
    return real_.create_storage_key(prefix);
  }
  Status delete_storage_key(std::string_view) const override {
    return fail(KeyStoreError::Other, "unlink refused");
  }

 private:
  FileKeyStore real_;
};

// A key left in the directory by a host without a Secret Service is moved in once one answers:
// stored, read back and compared, and only then is its file removed. A failure at any step keeps
// the file, the credentials still load, and the next load finishes the move.
TEST_F(Keyring, AKeyInTheDirectoryIsMovedInAndAFailureAtAnyStepLosesNothing) {
  struct Case {
    const char* name;
    FailingSecretStore::Step step;
    bool failing_unlink;
    bool file_kept;
    bool in_service;
  } cases[] = {
      {"no failure", FailingSecretStore::Step::None, false, false, true},
      {"the Secret Service refuses the item", FailingSecretStore::Step::Store, false, true, false},
      {"the item does not read back", FailingSecretStore::Step::ReadBack, false, true, true},
      {"the item reads back different", FailingSecretStore::Step::WrongReadBack, false, true, true},
      {"the file cannot be removed", FailingSecretStore::Step::None, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path file = dir.path() / "credentials.json", keys = dir.path() / "KeyStore";
    ASSERT_TRUE(
        EncryptedJsonFile(file, platform_key_store(keys, std::make_shared<cli::MapEnvironment>()))
            .store(put(brokered())));
    const std::string id = key_id_of(file);
    const fs::path entry = keys / storage_key_target_name(id);
    const std::string key = read_text(entry);
    ASSERT_EQ(key.size(), 32u);

    auto env = cli::process_environment();
    SecretServiceConnecting faulty = [&, env]() -> Result<std::shared_ptr<const SecretKeyStoring>> {
      auto real =
          SecretServiceKeyStore::connect(*env, kSecretServiceDeadline, kSecretServiceCallDeadline);
      if (!real) return pass_error(real);
      return std::make_shared<FailingSecretStore>(std::move(*real), c.step);
    };
    std::shared_ptr<const KeyStoring> directory =
        c.failing_unlink
            ? std::shared_ptr<const KeyStoring>(std::make_shared<FailingDirectory>(keys))
            : std::make_shared<FileKeyStore>(keys);
    EncryptedJsonFile moving(file, std::make_shared<PlatformKeyStore>(faulty, directory));
    auto loaded = moving.load();
    ASSERT_TRUE(loaded) << format_error_chain(loaded.error());
    ASSERT_TRUE(*loaded);
    EXPECT_EQ(**loaded, brokered());
    EXPECT_EQ(fs::exists(entry), c.file_kept);
    if (c.file_kept) {
      EXPECT_EQ(read_text(entry), key);  // the file as it was
    }
    EXPECT_EQ(secret_tool_lookup(id), c.in_service ? key : "");

    // The next load without a failure finishes the move (the item is replaced, never doubled).
    auto next = live_store_for(file, keys).load();
    ASSERT_TRUE(next) << format_error_chain(next.error());
    EXPECT_EQ(**next, brokered());
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_EQ(secret_tool_lookup(id), key);
    EXPECT_EQ(sh("secret-tool search --all target '" + storage_key_target_name(id) +
                 "' | grep -c '^secret = '")
                  .text,
              "1\n");
    ASSERT_TRUE(live_store_for(file, keys).remove_key());
  }
}

// A file that the directory store will not read (another user's mode) stops the load with that
// error, and neither the file nor the Secret Service is changed.
TEST_F(Keyring, AKeyFileThatDoesNotReadIsLeftAsItWas) {
  ASSERT_TRUE(headless_store().store(put(brokered())));
  const std::string id = key_id_of(file());
  ASSERT_EQ(::chmod(key_file(id).c_str(), 0644), 0);
  auto loaded = live_store().load();
  ASSERT_FALSE(loaded);
  EXPECT_NE(format_error_chain(loaded.error()).find("is not a private file of this user"),
            std::string::npos)
      << format_error_chain(loaded.error());
  EXPECT_EQ(read_text(key_file(id)).size(), 32u);
  EXPECT_EQ(secret_tool_lookup(id), "");
}

const std::string kChild = KESTRO_KEYRING_CHILD;

// A bus that accepts the connection and never answers: the program gives up within its deadline
// and uses the directory (no hang, no bus started).
TEST_F(Keyring, ABusThatNeverAnswersCountsAsNoneWithinTheDeadline) {
  ASSERT_TRUE(headless_store().store(put(brokered())));
  const fs::path socket_path = dir_.path() / "silent-bus";
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_path.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 16), 0);
  // `timeout` bounds the wait: 124 means the program hung.
  Output out = sh("env -i DBUS_SESSION_BUS_ADDRESS=unix:path=" + socket_path.string() +
                  " timeout 60 " + kChild + " " + file().string() + " " + keys().string());
  ::close(listener);
  EXPECT_NE(out.status, 124) << "the program hung on a silent bus";
  EXPECT_EQ(out.status, 0) << out.text;
  EXPECT_NE(out.text.find("loaded: credentials\nkey store: EncryptedJsonFile: " + file().string() +
                          " (key in " + keys().string() + ")"),
            std::string::npos)
      << out.text;
}

// A copy of the data directory in another user's hands (uid 65534): with the key in the Secret
// Service the copy does not decrypt (that user reaches neither this user's bus nor the key); with
// the key in the directory, which is what the Secret Service mends, it does.
TEST_F(Keyring, ACopiedDataDirectoryDoesNotDecryptForAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "switching to uid 65534 needs root";
  struct Case {
    bool key_in_service;
    bool decrypts;
  } cases[] = {{true, false}, {false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key_in_service ? "key in the Secret Service" : "key in the directory");
    TempDir dir;
    const fs::path data = dir.path() / "data";
    const fs::path file = data / "Config" / "credentials.json", keys = data / "KeyStore";
    EncryptedJsonFile store =
        c.key_in_service
            ? live_store_for(file, keys)
            : EncryptedJsonFile(file,
                                platform_key_store(keys, std::make_shared<cli::MapEnvironment>()));
    ASSERT_TRUE(store.store(put(brokered())));
    const fs::path copy = dir.path() / "copy";
    ASSERT_EQ(sh("cp -a " + data.string() + " " + copy.string() + " && chown -R 65534:65534 " +
                 copy.string() + " && chmod 0755 " + dir.path().string())
                  .status,
              0);
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    Output out =
        sh("env -i DBUS_SESSION_BUS_ADDRESS='" + std::string(bus) +
           "' timeout 60 setpriv --reuid=65534 --regid=65534 --clear-groups " + kChild + " " +
           (copy / "Config" / "credentials.json").string() + " " + (copy / "KeyStore").string());
    EXPECT_NE(out.status, 124) << "the load hung";
    if (c.decrypts) {
      EXPECT_EQ(out.status, 0) << out.text;
      EXPECT_NE(out.text.find("loaded: credentials"), std::string::npos) << out.text;
    } else {
      EXPECT_EQ(out.status, 1) << out.text;
      EXPECT_NE(out.text.find("The credential file could not be decrypted because the key could "
                              "not be loaded from Credential Manager; No such key: "),
                std::string::npos)
          << out.text;
      ASSERT_TRUE(store.remove_key());
    }
  }
}

// `jxd login` stores the key in the Secret Service, where secret-tool finds it; `jxd status -v`
// names it; `jxd pristine` removes it from there.
TEST_F(Keyring, LoginStoresTheKeyInTheSecretServiceAndPristineRemovesIt) {
  using namespace desktop::testing::login_process;
  using desktop::testing::JxdRun;
  Desk d;
  d.extra_env = {"DBUS_SESSION_BUS_ADDRESS=" +
                 std::string(std::getenv("DBUS_SESSION_BUS_ADDRESS"))};
  JxdRun done = login_with_curl(d);
  ASSERT_EQ(done.exit_code, 0) << done.out << done.err;
  const fs::path credentials = d.home.credential_dir() / "credentials.json";
  const std::string id = key_id_of(credentials);
  ASSERT_EQ(id.size(), 36u) << read_text(credentials);
  const std::string key = secret_tool_lookup(id);
  EXPECT_EQ(key.size(), 32u) << key;
  EXPECT_FALSE(fs::exists(d.home.data() / "KeyStore" / storage_key_target_name(id)));
  for (const std::string& secret : d.stub.issued_secrets()) {
    EXPECT_EQ(key.find(secret), std::string::npos);
  }

  JxdRun status = d.jxd({"status", "-v"});
  EXPECT_NE(status.out.find("Credential storage: EncryptedJsonFile: " + credentials.string() +
                            " (key in the Secret Service)\n"),
            std::string::npos)
      << status.out << status.err;
  EXPECT_NE(status.out.find("Your user credential will expire at "), std::string::npos)
      << status.out;

  JxdRun pristine = d.jxd({"pristine"}, "y\n");
  EXPECT_EQ(pristine.exit_code, 0) << pristine.out << pristine.err;
  EXPECT_NE(pristine.out.find("It will also remove the credential encryption key \"" +
                              storage_key_target_name(id) + "\" from Secret Service.\n"),
            std::string::npos)
      << pristine.out;
  EXPECT_NE(pristine.out.find("Removed the credential encryption key from Secret Service\n"),
            std::string::npos)
      << pristine.out;
  EXPECT_EQ(secret_tool_lookup(id), "");
  EXPECT_FALSE(fs::exists(credentials));
}

}  // namespace
}  // namespace kestro::desktop
