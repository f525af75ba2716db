// Loads the credential file the way the program does (its key in the Secret Service on the
// session bus of this process's environment, else in the key-store directory) and prints the
// outcome: "loaded: credentials" or "loaded: nothing" and exit status 0, or the error chain and
// exit status 1. The keyring tests run it as another user and against a bus that never answers.
//
//   keyring_load_child <credential file> <key-store directory>
#include <cstdio>

#include "base/cli.hpp"
#include "desktop/store/credential_store.hpp"
#include "desktop/store/platform_key_store.hpp"

int main(int argc, char** argv) {
  using namespace kestro::desktop;
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <credential file> <key-store directory>\n", argv[0]);
    return 2;
  }
  EncryptedJsonFile store(argv[1], platform_key_store(argv[2], kestro::cli::process_environment()));
  auto loaded = store.load();
  if (!loaded) {
    std::printf("%s\n", kestro::format_error_chain(loaded.error()).c_str());
    return 1;
  }
  std::printf("loaded: %s\nkey store: %s\n", *loaded ? "credentials" : "nothing",
              store.fmt().c_str());
  return 0;
}
