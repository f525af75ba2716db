// Trust-anchor files as the daemons read them: the input is the content of SSL_CERT_FILE (the
// platform loader and the control plane's root store built on it), of a configured CA file
// (`root_store_with_ca_file`) and of an extra anchor handed to the HTTP client. The file lives
// in memory (memfd) and is named by its /proc/self/fd path.
//
// A root store holds no more anchors than the file has certificate sections, a CA-file store
// holds exactly one, and every section the loader hands over is DER of the section's size.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "controlplane/transport/root_store.hpp"
#include "http/client.hpp"
#include "http/platform_roots.hpp"

namespace {

// The input as a file: a descriptor of an in-memory file, closed by the destructor.
class MemoryFile {
 public:
  explicit MemoryFile(std::string_view content) : fd_(memfd_create("fuzz-ca-file", 0)) {
    if (fd_ < 0) std::abort();
    size_t done = 0;
    while (done < content.size()) {
      ssize_t n = write(fd_, content.data() + done, content.size() - done);
      if (n <= 0) std::abort();
      done += static_cast<size_t>(n);
    }
  }
  ~MemoryFile() { close(fd_); }
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;
  std::string path() const { return "/proc/self/fd/" + std::to_string(fd_); }

 private:
  int fd_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestro;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  MemoryFile file(text);

  controlplane::CertificateSources sources;
  sources.file = file.path();
  const auto loaded = http::load_platform_certificates(sources);
  for (const std::string& der : loaded.der) {
    if (der.empty()) std::abort();
  }
  auto platform = controlplane::build_root_store(sources);
  if (platform) {
    if ((*platform)->size() > loaded.der.size()) std::abort();
    X509_STORE* store = (*platform)->make_x509_store();
    X509_STORE_free(store);
  }

  auto with_file = controlplane::root_store_with_ca_file(
      file.path(), platform ? *platform : controlplane::SharedRootStore());
  if (with_file && (!*with_file || (*with_file)->size() != 1)) std::abort();

  http::ClientSettings settings;
  settings.platform_roots = false;
  settings.proxy = http::ProxyMatcher();
  settings.extra_root_pems.emplace_back(text);
  (void)http::Client::create(std::move(settings));
  return 0;
}
