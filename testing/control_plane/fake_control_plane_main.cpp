// fake_control_plane --script FILE [--port N] [--cert PEM --key PEM | --ca-out FILE]
//                    [--record FILE]
//
// Serves the control-plane service on 127.0.0.1 from a reply script (reply_script.hpp), for
// tests, benchmarks and demos in other processes. Once it listens it prints the port on a line
// of its own on stdout (`--port 0`, the default, takes a free one). Without --cert it makes a
// test CA and a certificate for "localhost" and 127.0.0.1, and writes the CA's PEM to --ca-out.
// Every call is appended to the --record file as a JSON line (call_record_line) as it arrives.
// SIGUSR1 stops listening (connections are refused), SIGUSR2 listens again on the same port,
// SIGINT and SIGTERM stop and exit 0. A script that does not read exits 2 with its position.

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>

#include "control_plane/fake_control_plane.hpp"
#include "control_plane/reply_script.hpp"
#include "test_ca.hpp"

namespace {

using namespace kestro::testing;

int usage(const std::string& why) {
  std::fprintf(stderr,
               "fake_control_plane: %s\nusage: fake_control_plane --script FILE [--port N] "
               "[--cert PEM --key PEM | --ca-out FILE] [--record FILE]\n",
               why.c_str());
  return 2;
}

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out.flush());
}

// Hands each call of a method its next scripted reply (the last one repeats) and records it.
class Replier {
 public:
  Replier(ReplyScript script, std::ofstream* record)
      : script_(std::move(script)), record_(record) {}

  ScriptedReply next(const std::string& method, const RecordedCall& call) {
    auto received = std::chrono::system_clock::now();
    std::lock_guard lock(mutex_);
    if (record_) {
      *record_ << call_record_line(call, received) << '\n';
      record_->flush();
    }
    auto it = script_.replies.find(method);
    if (it == script_.replies.end() || it->second.empty()) return ScriptedReply{};
    size_t& n = taken_[method];
    const auto& replies = it->second;
    const ScriptedReply& reply = replies[std::min(n, replies.size() - 1)];
    ++n;
    return reply;
  }

 private:
  ReplyScript script_;
  std::ofstream* record_;
  std::mutex mutex_;
  std::map<std::string, size_t> taken_;
};

}  // namespace

int main(int argc, char** argv) {
  // Signals are taken by sigwait below; block them before any gRPC thread starts.
  sigset_t signals;
  sigemptyset(&signals);
  for (int s : {SIGINT, SIGTERM, SIGUSR1, SIGUSR2}) sigaddset(&signals, s);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  std::string script_file, cert_file, key_file, ca_out, record_file;
  unsigned long port = 0;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (i + 1 >= argc) return usage("missing value after " + arg);
    std::string value = argv[++i];
    if (arg == "--script") {
      script_file = value;
    } else if (arg == "--port") {
      try {
        size_t used = 0;
        port = std::stoul(value, &used);
        if (used != value.size() || port > 65535) return usage("--port: not a port number");
      } catch (const std::exception&) {
        return usage("--port: not a port number");
      }
    } else if (arg == "--cert") {
      cert_file = value;
    } else if (arg == "--key") {
      key_file = value;
    } else if (arg == "--ca-out") {
      ca_out = value;
    } else if (arg == "--record") {
      record_file = value;
    } else {
      return usage("unknown argument " + arg);
    }
  }
  if (script_file.empty()) return usage("--script is required");
  if (cert_file.empty() != key_file.empty()) return usage("--cert and --key go together");
  if (!cert_file.empty() && !ca_out.empty()) return usage("--ca-out is for the generated CA");

  auto text = read_file(script_file);
  if (!text) return usage("cannot read " + script_file);
  auto script = read_reply_script(*text);
  if (!script) {
    std::fprintf(stderr, "fake_control_plane: %s: %s\n", script_file.c_str(),
                 script.error().message().c_str());
    return 2;
  }

  // The generated certificates live in a directory of their own, removed at exit.
  std::optional<std::filesystem::path> made_dir;
  if (cert_file.empty()) {
    char tmpl[] = "/tmp/kestro-fake-cp-XXXXXX";
    if (!mkdtemp(tmpl)) return usage("cannot make a temporary directory");
    made_dir = tmpl;
    TestCa ca("Kestro Fake Control Plane CA");
    auto leaf = ca.issue_for({"localhost", "127.0.0.1"});
    cert_file = (*made_dir / "server.pem").string();
    key_file = (*made_dir / "server.key").string();
    std::filesystem::permissions(*made_dir, std::filesystem::perms::owner_all);
    if (!write_file(cert_file, leaf.chain_pem) || !write_file(key_file, leaf.key_pem) ||
        (!ca_out.empty() && !write_file(ca_out, ca.certificate_pem()))) {
      std::filesystem::remove_all(*made_dir);
      return usage("cannot write the certificates");
    }
  } else if (!read_file(cert_file) || !read_file(key_file)) {
    return usage("cannot read --cert or --key");
  }

  std::ofstream record;
  if (!record_file.empty()) {
    record.open(record_file, std::ios::binary | std::ios::app);
    if (!record) return usage("cannot open " + record_file);
  }
  Replier replier(std::move(*script), record_file.empty() ? nullptr : &record);

  int rc = 0;
  try {
    FakeControlPlane::Options options;
    options.port = static_cast<uint16_t>(port);
    options.cert_file = cert_file;
    options.key_file = key_file;
    options.record_calls = false;  // the record file keeps them
    FakeControlPlane server(options);
    for (const auto& method : service_method_names()) {
      server.respond(method, [&replier, method](const RecordedCall& call) {
        return replier.next(method, call);
      });
    }
    std::printf("%u\n", static_cast<unsigned>(server.port()));
    std::fflush(stdout);
    for (;;) {
      int sig = 0;
      sigwait(&signals, &sig);
      if (sig == SIGUSR1) {
        server.stop();
      } else if (sig == SIGUSR2) {
        server.restart();
      } else {
        break;
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fake_control_plane: %s\n", e.what());
    rc = 1;
  }
  if (made_dir) std::filesystem::remove_all(*made_dir);
  return rc;
}
