// The encrypted credential store: the container against an independent Python implementation
// (python3-cryptography), the envelope and key store, every reading error, the lifecycle and a
// write that fails half-way.

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "base/base64.hpp"
#include "desktop/store/credential_container.hpp"
#include "desktop/store/credential_store.hpp"
#include "desktop/store/key_store.hpp"
#include "desktop/common/credential_records.hpp"
#include "testing/test_ca.hpp"

namespace kestro::desktop {
namespace {

using kestro::testing::TempDir;

const std::string kOracle = std::string(KESTRO_TESTDATA_DIR) + "/credential_oracle.py";
constexpr std::string_view kKey = "rk5KuGzxfjPN9HahvefDoaP7dQs1KRHb";

std::string run_oracle(const std::string& args, int* status = nullptr) {
  std::string command = "/usr/bin/python3 " + kOracle + " " + args + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  std::string out;
  char buffer[4096];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  int rc = ::pclose(pipe);
  if (status) *status = rc;
  return out;
}

std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_all(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

StoredCredentials brokered(std::string access = "access-token-value",
                           std::string refresh = "refresh-token-value") {
  return StoredCredentials{KestroIdpBrokeredStoredCredentials{
      "kestro:prod:tenant:user_identity:oidc:id", "kestro.io", std::move(access),
      "2026-03-01T01:00:00+00:00", std::move(refresh)}};
}

std::string hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

TEST(RandomText, MatchesTheReferenceGenerator) {
  EXPECT_EQ(alphanumeric_from_seed(std::string(32, '\0'), 32), "rk5KuGzxfjPN9HahvefDoaP7dQs1KRHb");
  std::string counting;
  for (int i = 0; i < 32; ++i) counting.push_back(static_cast<char>(i));
  EXPECT_EQ(alphanumeric_from_seed(counting, 32), "fadSbzTk5qaZ6LoDM0YJ9XEXbXJPXzfz");
  std::string seed(32, '\x5a');
  EXPECT_EQ(alphanumeric_from_seed(seed, 300), run_oracle("random " + hex(seed) + " 300"));
  auto text = key_alphanumeric(21);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->size(), 21u);
  EXPECT_EQ(
      text->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"),
      std::string::npos);
}

TEST(CredentialContainer, ByteCompatibleWithTheReferenceBothWays) {
  TempDir dir;
  const std::string plaintexts[] = {"", to_json_text(brokered()),
                                    std::string(1000, 'x') + "\xc3\xa9"};
  for (int cipher : {1, 2}) {
    for (int level : {1, 2}) {
      for (const auto& plaintext : plaintexts) {
        SCOPED_TRACE(::testing::Message()
                     << "cipher " << cipher << " level " << level << " size " << plaintext.size());
        auto file = dir.write("plain", plaintext);
        std::string theirs = run_oracle("seal " + std::string(kKey) + " " + std::to_string(cipher) +
                                        " " + std::to_string(level) + " " + file.string());
        auto decoded = decode_base64(theirs);
        ASSERT_TRUE(decoded) << theirs;
        auto opened = open_container(kKey, *decoded);
        ASSERT_TRUE(opened) << opened.error().message();
        EXPECT_EQ(opened->view(), plaintext);

        auto ours = seal_container(kKey, plaintext, static_cast<ContainerCipher>(cipher),
                                   static_cast<IterationLevel>(level));
        ASSERT_TRUE(ours);
        ASSERT_EQ(ours->size(), 60 + plaintext.size());
        EXPECT_EQ((*ours)[4], static_cast<char>(cipher));
        EXPECT_EQ((*ours)[6], static_cast<char>(level));
        int status = 0;
        std::string back =
            run_oracle("open " + std::string(kKey) + " " + encode_base64(*ours), &status);
        EXPECT_EQ(status, 0) << back;
        EXPECT_EQ(back, plaintext);
      }
    }
  }
  // What the store writes by default: AES-256-GCM, 10000 iterations, a new salt and nonce.
  auto a = seal_container(kKey, "same");
  auto b = seal_container(kKey, "same");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->substr(0, 8), std::string("\x7f\xc0\x0a\x01\x02\x01\x02\x00", 8));
  EXPECT_NE(a->substr(8, 28), b->substr(8, 28));
}

TEST(CredentialContainer, RefusesTamperedTruncatedAndForeignBytes) {
  auto sealed = seal_container(kKey, "{\"a\":1}");
  ASSERT_TRUE(sealed);
  struct Case {
    const char* name;
    size_t offset;  // byte changed; npos: none
    std::string (*shape)(std::string);
    std::string expected;
  };
  const std::string crypto = "Cryptographic error: bad integrity/password";
  const std::string unrecognized = "Unrecognized format";
  const Case cases[] = {
      {"magic", 1, nullptr, unrecognized},
      {"version", 3, nullptr, unrecognized},
      {"cipher", 4, nullptr, unrecognized},
      {"kdf", 5, nullptr, unrecognized},
      {"level", 6, nullptr, unrecognized},
      {"reserved (authenticated)", 7, nullptr, crypto},
      {"salt", 10, nullptr, crypto},
      {"nonce", 30, nullptr, crypto},
      {"tag", 50, nullptr, crypto},
      {"ciphertext", 62, nullptr, crypto},
      {"truncated", std::string::npos, [](std::string s) { return s.substr(0, s.size() - 1); },
       "Insufficient buffer size for decrypted data"},
      {"header only", std::string::npos, [](std::string s) { return s.substr(0, 50); },
       unrecognized},
      {"short header", std::string::npos, [](std::string s) { return s.substr(0, 43); },
       unrecognized},
      {"huge length", std::string::npos,
       [](std::string s) {
         for (int i = 36; i < 44; ++i) s[i] = '\xff';
         return s;
       },
       "Container size exceeds architectural limit"},
      {"trailing bytes ignored", std::string::npos, [](std::string s) { return s + "extra"; }, ""},
  };
  for (const auto& c : cases) {
    std::string bytes = *sealed;
    if (c.offset != std::string::npos) bytes[c.offset] = static_cast<char>(bytes[c.offset] ^ 0x40);
    if (c.shape) bytes = c.shape(bytes);
    auto opened = open_container(kKey, bytes);
    if (c.expected.empty()) {
      ASSERT_TRUE(opened) << c.name;
      EXPECT_EQ(opened->view(), "{\"a\":1}");
    } else {
      ASSERT_FALSE(opened) << c.name;
      EXPECT_EQ(opened.error().message(), c.expected) << c.name;
    }
  }
  auto wrong = open_container("Rk5KuGzxfjPN9HahvefDoaP7dQs1KRHb", *sealed);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), crypto);
}

class StoreTest : public ::testing::Test {
 protected:
  std::filesystem::path config() const { return dir_.path() / "Config"; }
  std::filesystem::path keys() const { return dir_.path() / "KeyStore"; }
  std::filesystem::path file() const { return config() / "credentials.json"; }
  std::unique_ptr<CredentialStorage> storage() {
    auto made = credential_storage_for(config(), keys());
    if (!made) throw std::runtime_error("credential storage: " + format_error_chain(made.error()));
    return std::move(*made);
  }
  std::string key_id() {
    auto text = read_all(file());
    auto start = text.find("kestro_desktop_");
    return text.substr(start, 36);
  }
  std::string key_of(const std::string& id) {
    return read_all(keys() / storage_key_target_name(id));
  }
  // Writes an envelope sealed by the reference implementation under the current key id.
  void write_reference(std::string_view plaintext, int cipher = 2, int level = 2) {
    const std::string id = key_id();
    auto plain = dir_.write("plain", plaintext);
    write_all(file(),
              run_oracle("envelope " + id + " " + key_of(id) + " " + std::to_string(cipher) + " " +
                         std::to_string(level) + " " + plain.string()));
  }
  std::string load_error(CredentialStorage& store) {
    auto loaded = store.load();
    EXPECT_FALSE(loaded);
    return loaded ? std::string() : format_error_chain(loaded.error());
  }

  TempDir dir_;
};

TEST_F(StoreTest, LifecycleFromEmptyToClearedToHolding) {
  auto store = storage();
  EXPECT_EQ(store->fmt(),
            "EncryptedJsonFile: " + file().string() + " (key in " + keys().string() + ")");
  auto loaded = store->load();
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(*loaded);
  auto location = store->key_location();
  ASSERT_TRUE(location);
  EXPECT_FALSE(*location);
  EXPECT_TRUE(store->remove_key());
  EXPECT_FALSE(std::filesystem::exists(keys()));

  // Clearing an empty store creates the key and a cleared file.
  bool called = false;
  ASSERT_TRUE(store->store([&](std::optional<StoredCredentials> current) {
    called = true;
    EXPECT_FALSE(current);
    return std::optional<StoredCredentials>();
  }));
  EXPECT_TRUE(called);
  const std::string id = key_id();
  EXPECT_TRUE(id.starts_with("kestro_desktop_"));
  EXPECT_EQ(key_of(id).size(), 32u);
  auto envelope = read_all(file());
  EXPECT_TRUE(envelope.starts_with("{\"key_id\":\"" + id + "\",\"protected\":\""));
  const std::string prot = envelope.substr(envelope.find("\"protected\":\"") + 13);
  EXPECT_EQ(run_oracle("open " + key_of(id) + " " + prot.substr(0, prot.size() - 2)), "");
  loaded = store->load();
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(*loaded);

  // Holding credentials; the update sees what is stored.
  ASSERT_TRUE(store->store([](auto) { return std::optional(brokered()); }));
  const std::string first = read_all(file());
  ASSERT_TRUE(store->store([](std::optional<StoredCredentials> current) {
    EXPECT_EQ(current, std::optional(brokered()));
    return current;
  }));
  const std::string second = read_all(file());
  EXPECT_NE(first, second);
  EXPECT_EQ(key_id(), id);
  loaded = store->load();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, std::optional(brokered()));

  location = store->key_location();
  ASSERT_TRUE(location && *location);
  EXPECT_EQ((*location)->storage_description, "Credential Manager");
  EXPECT_EQ((*location)->key_name, "io.Kestro.KestroDesktop:" + id);

  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((keys() / storage_key_target_name(id)).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(keys().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The key removed: the file stays and no longer opens.
  ASSERT_TRUE(store->remove_key());
  EXPECT_TRUE(std::filesystem::exists(file()));
  EXPECT_EQ(load_error(*store),
            "The credential file could not be decrypted because the key could not be loaded from "
            "Credential Manager; No such key: " +
                id);
  bool updated = false;
  EXPECT_FALSE(store->store([&](auto c) {
    updated = true;
    return c;
  }));
  EXPECT_FALSE(updated);
  EXPECT_TRUE(store->remove_key());
}

TEST_F(StoreTest, FilesWrittenByTheReferenceOpenAndAreRewrittenWithTheDefaults) {
  auto store = storage();
  ASSERT_TRUE(store->store([](auto) { return std::optional<StoredCredentials>(); }));
  for (auto [cipher, level] : {std::pair{1, 1}, std::pair{1, 2}, std::pair{2, 1}}) {
    write_reference(to_json_text(brokered()), cipher, level);
    auto loaded = store->load();
    ASSERT_TRUE(loaded) << format_error_chain(loaded.error());
    EXPECT_EQ(*loaded, std::optional(brokered()));
    ASSERT_TRUE(store->store([](auto c) { return c; }));
    auto text = read_all(file());
    auto prot = text.substr(text.find("\"protected\":\"") + 13);
    auto container = decode_base64(prot.substr(0, prot.size() - 2));
    ASSERT_TRUE(container);
    EXPECT_EQ((*container)[4], '\x02');
    EXPECT_EQ((*container)[6], '\x02');
  }
}

TEST_F(StoreTest, ReadingErrorsNameTheirStep) {
  auto store = storage();
  ASSERT_TRUE(store->store([](auto) { return std::optional(brokered()); }));
  const std::string id = key_id();
  const std::string good = read_all(file());
  struct Case {
    std::string name;
    std::function<void()> prepare;
    std::string expected_prefix;
  };
  const std::vector<Case> cases = {
      {"not json", [&] { write_all(file(), "garbage"); },
       "The credential encryption envelope could not be deserialized.; "},
      {"no protected", [&] { write_all(file(), "{\"key_id\":\"" + id + "\"}"); },
       "The credential encryption envelope could not be deserialized.; missing field `protected`"},
      {"not base64",
       [&] { write_all(file(), "{\"key_id\":\"" + id + "\",\"protected\":\"@@@@\"}"); },
       "The encrypted credentials were not stored in base64 format."},
      {"tampered",
       [&] {
         std::string text = good;
         size_t at = text.size() - 10;
         text[at] = text[at] == 'A' ? 'B' : 'A';
         write_all(file(), text);
       },
       "The credentials could not be encrypted or decrypted; Cause: Cryptographic error: bad "
       "integrity/password."},
      {"not utf-8", [&] { write_reference("\xff\xfe"); },
       "The encrypted credentials were not stored as UTF-8."},
      {"not a record", [&] { write_reference("{\"KestroIdpBrokered\":{}}"); },
       "The credentials could not be deserialized.; missing field `oauth_client_id`"},
      {"unknown key",
       [&] { write_all(file(), "{\"key_id\":\"kestro_desktop_unknown\",\"protected\":\"\"}"); },
       "The credential file could not be decrypted because the key could not be loaded from "
       "Credential Manager; No such key: kestro_desktop_unknown"},
  };
  for (const auto& c : cases) {
    write_all(file(), good);
    c.prepare();
    const std::string before = read_all(file());
    std::string text = load_error(*store);
    EXPECT_TRUE(text.starts_with(c.expected_prefix)) << c.name << ": " << text;
    bool called = false;
    Status stored = store->store([&](auto x) {
      called = true;
      return x;
    });
    EXPECT_FALSE(stored) << c.name;
    EXPECT_FALSE(called) << c.name;
    EXPECT_EQ(read_all(file()), before) << c.name;
  }
  // Extra envelope members are ignored.
  std::string extra = good;
  extra.insert(1, "\"note\":1,");
  write_all(file(), extra);
  auto loaded = store->load();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, std::optional(brokered()));
}

TEST_F(StoreTest, WriteFailingHalfWayLeavesTheOldFileWhole) {
  auto store = storage();
  ASSERT_TRUE(store->store([](auto) { return std::optional(brokered()); }));
  const std::string before = read_all(file());

  // Files of this process may grow to 64 bytes only: the envelope write fails part-way.
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  auto* previous = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  Status stored = store->store(
      [](auto) { return std::optional(brokered(std::string(500, 'n'), "new-refresh")); });
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, previous);

  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().message(), "The credential file could not be accessed");
  EXPECT_EQ(read_all(file()), before);
  for (const auto& entry : std::filesystem::directory_iterator(config())) {
    EXPECT_EQ(entry.path().filename(), "credentials.json") << entry.path();
  }
  auto loaded = store->load();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, std::optional(brokered()));
}

TEST_F(StoreTest, DirectoryOpenToOthersIsRefused) {
  std::filesystem::create_directories(config());
  ::chmod(config().c_str(), 0777);
  auto store = storage();
  Status stored = store->store([](auto) { return std::optional(brokered()); });
  ASSERT_FALSE(stored);
  EXPECT_TRUE(format_error_chain(stored.error())
                  .starts_with("The credential storage path has incorrect permissions; "));
  EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(StoreTest, StorageDirectoryOwnerWriteAndAncestorRules) {
  constexpr uid_t kOther = 65534;
  const bool root = ::geteuid() == 0;
  struct Case {
    const char* name;
    mode_t parent_mode;  // of the leaf's parent, an ancestor
    mode_t leaf_mode;
    bool parent_of_other = false;  // chown'ed to another user (root only)
    bool leaf_of_other = false;
    std::string refusal;  // after "<path> ", empty: accepted
  };
  const Case cases[] = {
      {"private", 0700, 0700, false, false, ""},
      {"readable by the group", 0755, 0750, false, false, ""},
      {"leaf writable by the group", 0755, 0770, false, false, "leaf is writable by other users"},
      {"leaf writable by others", 0755, 0703, false, false, "leaf is writable by other users"},
      {"ancestor writable by the group", 0775, 0700, false, false,
       "parent is writable by other users"},
      {"ancestor writable by others", 0757, 0700, false, false,
       "parent is writable by other users"},
      {"ancestor writable by all, sticky", 01777, 0700, false, false, ""},
      {"leaf of another user", 0755, 0700, false, true, "leaf is not owned by this user"},
      {"ancestor of another user", 0755, 0700, true, false, "parent is owned by another user"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if ((c.parent_of_other || c.leaf_of_other) && !root) continue;  // reported below
    const auto parent = dir_.path() / "parent";
    const auto leaf = parent / "leaf";
    std::filesystem::remove_all(parent);
    std::filesystem::create_directories(leaf);
    ASSERT_EQ(::chmod(leaf.c_str(), c.leaf_mode), 0);
    ASSERT_EQ(::chmod(parent.c_str(), c.parent_mode), 0);
    if (c.leaf_of_other) {
      ASSERT_EQ(::chown(leaf.c_str(), kOther, kOther), 0);
    }
    if (c.parent_of_other) {
      ASSERT_EQ(::chown(parent.c_str(), kOther, kOther), 0);
    }
    Status checked = check_storage_directory(leaf);
    if (c.refusal.empty()) {
      EXPECT_TRUE(checked) << format_error_chain(checked.error());
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(
          format_error_chain(checked.error()),
          "The credential storage path has incorrect permissions; " +
              (c.refusal.starts_with("leaf") ? parent.string() + "/" : dir_.path().string() + "/") +
              c.refusal);
    }
  }
  // A link in place of the directory is refused, even to a private one of this user.
  const auto real = dir_.path() / "real";
  std::filesystem::create_directory(real);
  ::chmod(real.c_str(), 0700);
  const auto link = dir_.path() / "link";
  std::filesystem::create_directory_symlink(real, link);
  Status linked = check_storage_directory(link);
  ASSERT_FALSE(linked);
  EXPECT_EQ(format_error_chain(linked.error()),
            "The credential storage path has incorrect permissions; " + link.string() +
                " is not a directory");
  if (!root) GTEST_SKIP() << "the cases of another user's directories need root";
}

TEST_F(StoreTest, KeyEntriesArePrivateFilesOfThisUser) {
  FileKeyStore keys_store(keys());
  auto key = keys_store.create_storage_key("kestro_desktop_");
  ASSERT_TRUE(key);
  struct stat st {};
  ASSERT_EQ(::stat(keys().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat((keys() / storage_key_target_name(key->key_id)).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  const auto entry = keys() / storage_key_target_name("k");
  const std::string refusal = "The key access method encountered an error; Cause: The key entry " +
                              entry.string() + " is not a private file of this user";
  write_all(entry, std::string(32, 'a'));
  for (mode_t mode : {0640, 0604, 0620, 0602, 0610}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(::chmod(entry.c_str(), mode), 0);
    auto loaded = keys_store.load_storage_key("k");
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().message(), refusal);
  }
  ASSERT_EQ(::chmod(entry.c_str(), 0400), 0);
  EXPECT_TRUE(keys_store.load_storage_key("k"));
  // A link to a private key file is not followed.
  const auto elsewhere = dir_.write("elsewhere", std::string(32, 'b'));
  const auto linked = keys() / storage_key_target_name("l");
  std::filesystem::create_symlink(elsewhere, linked);
  auto through_link = keys_store.load_storage_key("l");
  ASSERT_FALSE(through_link);
  EXPECT_NE(through_link.error().message().find("open " + linked.string()), std::string::npos)
      << through_link.error().message();
  // A key id never names a path out of the directory.
  for (std::string_view id :
       {std::string_view(""), std::string_view("../k"), std::string_view("a\0b", 3)}) {
    auto refused = keys_store.load_storage_key(id);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "The key access method encountered an error; Cause: the key id does not name a key "
              "store entry");
  }
  if (::geteuid() != 0) GTEST_SKIP() << "a key file of another user needs root";
  ASSERT_EQ(::chmod(entry.c_str(), 0600), 0);
  ASSERT_EQ(::chown(entry.c_str(), 65534, 65534), 0);
  auto foreign = keys_store.load_storage_key("k");
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().message(), refusal);
}

TEST_F(StoreTest, KeyEntriesLoadAndDelete) {
  FileKeyStore keys_store(keys());
  auto key = keys_store.create_storage_key("kestro_desktop_");
  ASSERT_TRUE(key);
  auto loaded = keys_store.load_storage_key(key->key_id);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->key.view(), key->key.view());
  // An entry written by hand is read back; deleting twice succeeds.
  std::filesystem::path target = keys() / storage_key_target_name("x");
  write_all(target, std::string(32, 'a'));
  ::chmod(target.c_str(), 0600);
  EXPECT_TRUE(keys_store.load_storage_key("x"));
  EXPECT_TRUE(keys_store.delete_storage_key("x"));
  EXPECT_TRUE(keys_store.delete_storage_key("x"));  // already gone counts as removed
  auto missing = keys_store.load_storage_key("x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "No such key: x");
}

}  // namespace
}  // namespace kestro::desktop
