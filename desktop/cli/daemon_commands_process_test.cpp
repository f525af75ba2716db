// status, stop, beta env, beta shell and beta tool aws as real jxd processes against a temporary
// HOME and runtime directory, with stand-in daemons on the sockets.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <ctime>

#include "desktop/ipc/fake_daemon_test_util.hpp"
#include "desktop/common/process_test_util.hpp"
#include "testing/descriptors.hpp"

namespace kestro::desktop {
namespace {
using testing::FakeDaemon;
using testing::JxdRun;
using testing::proxy_status_reply;
using testing::run_jxd;
using testing::run_program;
using testing::TempHome;
namespace fs = std::filesystem;

constexpr std::string_view kStatusReq = "\"DaemonStatusReq\"";

struct Desk {
  TempHome home;
  fs::path runtime;
  Desk() {
    runtime = home.dir / "run";
    fs::create_directory(runtime);
    ::chmod(runtime.c_str(), 0700);
  }
  fs::path socket(std::string_view name) const { return runtime / "kestro_desktop" / name; }
  std::vector<std::string> env(std::vector<std::string> more = {}) const {
    more.push_back("XDG_RUNTIME_DIR=" + runtime.string());
    return more;
  }
  JxdRun jxd(std::vector<std::string> args, std::vector<std::string> more = {},
             const std::string& input = "") const {
    return run_jxd(home, std::move(args), env(std::move(more)), input);
  }
};

std::string credential_status(std::string_view expires, std::string_view tenancy = "null") {
  return fmt::format(
      "{{\"CredentialStatusResp\":{{\"token_expires_at\":{},\"existing_tenancy\":{}}}}}", expires,
      tenancy);
}

std::string iso(std::chrono::system_clock::time_point t) {
  std::time_t s = std::chrono::system_clock::to_time_t(t);
  std::tm utc{};
  gmtime_r(&s, &utc);
  char buf[32];
  std::strftime(buf, sizeof buf, "\"%Y-%m-%dT%H:%M:%SZ\"", &utc);
  return buf;
}

TEST(DaemonCommands, StatusAndStopWithNoDaemonRunning) {
  Desk d;
  JxdRun status = d.jxd({"status"});
  EXPECT_EQ(status.exit_code, 1);
  std::string cred = d.socket("credentiald").string(), proxy = d.socket("proxyd").string();
  EXPECT_EQ(status.out,
            "Unable to query the credential status. Cause: Unable to connect to named pipe " +
                cred +
                "\nUnable to query the proxy status. Cause: Unable to connect to named pipe " +
                proxy + "\n");
  EXPECT_EQ(status.err, "Error: The system status could not be fully examined.\n");

  JxdRun stop = d.jxd({"stop"});
  EXPECT_EQ(stop.exit_code, 0);
  EXPECT_EQ(stop.out, "Done.\n");
  JxdRun verbose = d.jxd({"stop", "-v"});
  EXPECT_EQ(verbose.exit_code, 0);
  EXPECT_EQ(verbose.out, "No daemon listening at " + proxy +
                             "\nNo daemon listening at /tmp/kestro_desktop/proxyd\n"
                             "No daemon listening at " +
                             cred +
                             "\nNo daemon listening at /tmp/kestro_desktop/credentiald\nDone.\n");
}

TEST(DaemonCommands, StatusReportsBothDaemons) {
  Desk d;
  auto now = std::chrono::system_clock::now();
  auto later = std::chrono::floor<std::chrono::seconds>(now + std::chrono::hours(1));
  FakeDaemon proxy(
      d.socket("proxyd"),
      {{std::string(kStatusReq), {proxy_status_reply(4243, {{8000, "http"}, {9000, "socks"}})}}});
  {
    FakeDaemon cred(
        d.socket("credentiald"),
        {{std::string(kStatusReq),
          {R"({"DaemonStatusResp":{"pid":4242,"credential_storage":"EncryptedJsonFile: /x/credentials.json"}})"}},
         {"\"CredentialStatusReq\"", {credential_status(iso(later))}}});
    JxdRun verbose = d.jxd({"status", "-v"}, {"TZ=Europe/Berlin"});
    EXPECT_EQ(verbose.exit_code, 0) << verbose.err;
    EXPECT_TRUE(
        verbose.out.starts_with("The credential daemon is running (pid: 4242).\n"
                                "Credential storage: EncryptedJsonFile: /x/credentials.json\n"
                                "Your user cred"))
        << verbose.out;
    EXPECT_NE(verbose.out.find("Your user credential will expire at "), std::string::npos);
    // Berlin is one or two hours ahead of UTC, with a numeric offset, never "Z".
    EXPECT_TRUE(verbose.out.find("+01:00\n") != std::string::npos ||
                verbose.out.find("+02:00\n") != std::string::npos)
        << verbose.out;
    EXPECT_NE(verbose.out.find("The proxy daemon is running (pid: 4243).\n"
                               "Proxying http on port 8000\nProxying socks on port 9000\n"),
              std::string::npos)
        << verbose.out;
    EXPECT_EQ(cred.received(),
              (std::vector<std::string>{"\"DaemonStatusReq\"", "\"CredentialStatusReq\""}));
  }
  {
    FakeDaemon cred(d.socket("credentiald"),
                    {{"\"CredentialStatusReq\"", {credential_status("\"2020-01-01T00:00:00Z\"")}}});
    JxdRun expired = d.jxd({"status"}, {"TZ=UTC"});
    EXPECT_EQ(expired.exit_code, 0);
    EXPECT_EQ(expired.out,
              "Your user credential expired at 2020-01-01T00:00:00+00:00\n"
              "You should run login again using the command: jxd login\n"
              "Proxying http on port 8000\nProxying socks on port 9000\n");
  }
  {
    // A reply of the wrong kind to the verbose request: the status itself is not asked for.
    FakeDaemon cred(d.socket("credentiald"),
                    {{std::string(kStatusReq), {credential_status("null")}},
                     {"\"CredentialStatusReq\"", {credential_status("null")}}});
    JxdRun wrong = d.jxd({"status", "--verbose"});
    EXPECT_EQ(wrong.exit_code, 1);
    EXPECT_EQ(wrong.out.substr(0, wrong.out.find('\n')),
              "Unable to query the credential status. Cause: Wrong message type received from the "
              "credential daemon in response to a DaemonStatusReq");
    EXPECT_EQ(cred.received(), std::vector<std::string>{"\"DaemonStatusReq\""});
    JxdRun missing = d.jxd({"status"});
    EXPECT_EQ(missing.exit_code, 0);
    EXPECT_EQ(missing.out,
              "Missing user credential.\nYou should run login again using the command: jxd login\n"
              "Proxying http on port 8000\nProxying socks on port 9000\n");
  }
}

// A daemon that was killed leaves its socket behind with nobody holding its name: status says
// how to get it back. A socket whose daemon is still alive (its name held) gets no such line.
TEST(DaemonCommands, StatusAfterACrashedDaemonNamesTheWayBack) {
  Desk d;
  auto later = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now() +
                                                        std::chrono::hours(1));
  FakeDaemon cred(d.socket("credentiald"),
                  {{"\"CredentialStatusReq\"", {credential_status(iso(later))}}});
  // What a killed daemon leaves: a bound socket file that nobody listens on.
  {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", d.socket("proxyd").c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  JxdRun status = d.jxd({"status"});
  EXPECT_EQ(status.exit_code, 1);
  const std::string proxy = d.socket("proxyd").string();
  EXPECT_TRUE(status.out.ends_with(
      "Unable to query the proxy status. Cause: Unable to connect to named pipe " + proxy +
      "\nThe proxy daemon has ended unexpectedly. Start it again using the command: jxd start\n"))
      << status.out;
  EXPECT_EQ(status.err, "Error: The system status could not be fully examined.\n");
}

// With -v, a proxy daemon that cannot reach its control plane is shown with the time since when.
// (The verbose status asks each daemon for its own status first, the credential daemon too.)
TEST(DaemonCommands, VerboseStatusShowsAnUnreachableControlPlane) {
  Desk d;
  FakeDaemon cred(
      d.socket("credentiald"),
      {{std::string(kStatusReq),
        {R"({"DaemonStatusResp":{"pid":8,"credential_storage":"EncryptedJsonFile: /x/credentials.json"}})"}},
       {"\"CredentialStatusReq\"", {credential_status("null")}}});
  FakeDaemon proxy(
      d.socket("proxyd"),
      {{std::string(kStatusReq),
        {R"({"DaemonStatusResp":{"pid":9,"listening_ports":[{"port":8000,"label":"http"}],)"
         R"("control_plane_unreachable_since":"2026-03-01T08:05:09Z"}})"}}});
  JxdRun verbose = d.jxd({"status", "-v"}, {"TZ=UTC"});
  EXPECT_EQ(verbose.exit_code, 0) << verbose.err;
  EXPECT_TRUE(verbose.out.ends_with(
      "The proxy daemon is running (pid: 9).\nProxying http on port 8000\n"
      "The control plane has been unreachable since 2026-03-01T08:05:09+00:00.\n"))
      << verbose.out;
  JxdRun plain = d.jxd({"status"}, {"TZ=UTC"});
  EXPECT_TRUE(plain.out.ends_with("\nProxying http on port 8000\n")) << plain.out;
}

TEST(DaemonCommands, StopSendsShutdownWhereASocketExists) {
  Desk d;
  FakeDaemon proxy(d.socket("proxyd"), {});
  FakeDaemon cred(d.socket("credentiald"), {});
  JxdRun stop = d.jxd({"stop", "-v"});
  EXPECT_EQ(stop.exit_code, 0);
  EXPECT_EQ(stop.out, "Shutdown daemon at path " + d.socket("proxyd").string() +
                          "\nNo daemon listening at /tmp/kestro_desktop/proxyd\n"
                          "Shutdown daemon at path " +
                          d.socket("credentiald").string() +
                          "\nNo daemon listening at /tmp/kestro_desktop/credentiald\nDone.\n");
  EXPECT_EQ(proxy.received(), std::vector<std::string>{"\"ShutdownCmd\""});
  EXPECT_EQ(cred.received(), std::vector<std::string>{"\"ShutdownCmd\""});
}

TEST(DaemonCommands, EnvLinesAreEvaluatedByEveryShell) {
  Desk d;
  // No proxy daemon: nothing on standard output, and the error names jxd start.
  JxdRun none = d.jxd({"beta", "env", "--sh"});
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err.substr(0, none.err.find('\n')),
            "Error: Unable to reach the proxy daemon: Start it using the command: jxd start");

  FakeDaemon proxy(d.socket("proxyd"),
                   {{std::string(kStatusReq), {proxy_status_reply(7, {{8123, "http"}})}}});
  JxdRun sh = d.jxd({"beta", "env", "--sh"});
  EXPECT_EQ(sh.exit_code, 0) << sh.err;
  EXPECT_EQ(
      sh.out,
      "export HTTP_PROXY='http://127.0.0.1:8123';\nexport HTTPS_PROXY='http://127.0.0.1:8123';\n"
      "export http_proxy='http://127.0.0.1:8123';\nexport https_proxy='http://127.0.0.1:8123';\n");
  JxdRun pwsh = d.jxd({"beta", "env", "--pwsh"});
  EXPECT_EQ(
      pwsh.out,
      "$env:HTTP_PROXY = 'http://127.0.0.1:8123';\n$env:HTTPS_PROXY = 'http://127.0.0.1:8123';\n");
  // Without an option the syntax follows SHELL; without SHELL it is sh's, unless PowerShell's
  // module path says that PowerShell runs.
  EXPECT_EQ(d.jxd({"beta", "env"}, {"SHELL=/usr/bin/zsh"}).out, sh.out);
  EXPECT_EQ(d.jxd({"beta", "env"}).out, sh.out);
  EXPECT_EQ(d.jxd({"beta", "env"}, {"SHELL="}).out, sh.out);
  EXPECT_EQ(d.jxd({"beta", "env"}, {"SHELL=/opt/microsoft/powershell/7/pwsh"}).out, pwsh.out);
  EXPECT_EQ(d.jxd({"beta", "env"}, {"PSModulePath=/opt/microsoft/powershell/7/Modules"}).out,
            pwsh.out);

  std::string jxd = testing::jxd_path();
  std::string show =
      "printf '%s|%s|%s|%s' \"$HTTP_PROXY\" \"$HTTPS_PROXY\" \"$http_proxy\" \"$https_proxy\"";
  std::string expected =
      "http://127.0.0.1:8123|http://127.0.0.1:8123|http://127.0.0.1:8123|http://127.0.0.1:8123";
  for (std::string shell : {"/usr/bin/bash", "/usr/bin/dash", "/usr/bin/zsh"}) {
    JxdRun r = run_program(d.home, shell, {"-c", "eval \"$(" + jxd + " beta env --sh)\"; " + show},
                           d.env());
    EXPECT_EQ(r.exit_code, 0) << shell << ": " << r.err;
    EXPECT_EQ(r.out, expected) << shell;
  }
  JxdRun fish =
      run_program(d.home, "/usr/bin/fish",
                  {"-c", jxd + " beta env --sh | source; printf '%s|%s|%s|%s' $HTTP_PROXY "
                               "$HTTPS_PROXY $http_proxy $https_proxy"},
                  d.env());
  EXPECT_EQ(fish.exit_code, 0) << fish.err;
  EXPECT_EQ(fish.out, expected);
}

TEST(DaemonCommands, ShellPassesTheChildsStatusOn) {
  Desk d;
  FakeDaemon proxy(d.socket("proxyd"),
                   {{std::string(kStatusReq), {proxy_status_reply(7, {{8124, "http"}})}}});
  JxdRun three = d.jxd({"beta", "shell"}, {"SHELL=/bin/sh"},
                       "printf '%s %s' \"$HTTPS_PROXY\" \"$http_proxy\"; exit 3\n");
  EXPECT_EQ(three.exit_code, 3);
  EXPECT_EQ(three.out, "http://127.0.0.1:8124 http://127.0.0.1:8124");
  EXPECT_EQ(three.err, "Entering Kestro Desktop shell. Type 'exit' to return.\n");

  JxdRun killed = d.jxd({"beta", "shell"}, {"SHELL=/bin/sh"}, "kill -TERM $$\n");
  EXPECT_EQ(killed.exit_code, 128 + 15);

  // Without SHELL the user's login shell (or /bin/sh) runs.
  JxdRun login_shell = d.jxd({"beta", "shell"}, {}, "exit 4\n");
  EXPECT_EQ(login_shell.exit_code, 4) << login_shell.err;

  JxdRun missing = d.jxd({"beta", "shell"}, {"SHELL=/nonexistent/shell"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.err,
            "Entering Kestro Desktop shell. Type 'exit' to return.\n"
            "Unable to start your shell: No such file or directory (os error 2)\n");
}

TEST(DaemonCommands, TheShellHoldsOnlyItsStandardStreams) {
  Desk d;
  FakeDaemon proxy(d.socket("proxyd"),
                   {{std::string(kStatusReq), {proxy_status_reply(7, {{8124, "http"}})}}});
  // The shell lists its own descriptors (ls's are its copies plus the folder it reads). jxd
  // itself was started holding more than its standard streams (the test's files); none of them,
  // nor anything jxd opened, may reach the shell.
  JxdRun listed = d.jxd({"beta", "shell"}, {"SHELL=/bin/sh"}, "ls -l /proc/$$/fd\n");
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  EXPECT_EQ(::kestro::testing::listed_descriptors(listed.out), (std::vector<int>{0, 1, 2}))
      << listed.out;
  std::printf("beta shell child's descriptors:\n%s", listed.out.c_str());
}

TEST(DaemonCommands, NoHttpListener) {
  Desk d;
  FakeDaemon proxy(d.socket("proxyd"), {{std::string(kStatusReq), {proxy_status_reply(7, {})}}});
  JxdRun r = d.jxd({"beta", "env", "--sh"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Error: The proxy daemon is not proxying HTTP.\n");
  EXPECT_EQ(d.jxd({"status"}).out.substr(0, 15), "Unable to query");
}

TEST(DaemonCommands, ToolAwsChecksTheLoginThenPrintsTheDryRun) {
  Desk d;
  auto later = std::chrono::system_clock::now() + std::chrono::hours(1);
  std::string tenancy = R"({"tenant":"acme","stack_domain":"a.b-c.d"})";
  JxdRun unreachable = d.jxd({"beta", "tool", "aws", "--dry-run", "s3", "ls"});
  EXPECT_EQ(unreachable.exit_code, 1);
  EXPECT_EQ(unreachable.err.substr(0, unreachable.err.find('\n')),
            "Error: Unable to reach the credential daemon: Start it using the command: jxd start");
  for (
      auto [status, error] : std::vector<std::pair<std::string, std::string>>{
          {credential_status("null", tenancy),
           "Missing user credential: Log in using the command: jxd login"},
          {credential_status("\"2020-01-01T00:00:00Z\"", tenancy),
           "Your user credential expired at 2020-01-01T00:00:00+00:00: Log in using the command: jxd login"},
          {credential_status(iso(later)),
           "Unable to determine your Kestro tenant: Log in using the command: jxd login"},
          {credential_status(iso(later), tenancy),
           "Unable to reach the proxy daemon: Start it using the command: jxd start"}}) {
    FakeDaemon cred(d.socket("credentiald"), {{"\"CredentialStatusReq\"", {status}}});
    JxdRun r = d.jxd({"beta", "tool", "aws", "--dry-run", "s3", "ls"}, {"TZ=UTC"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), "Error: " + error);
  }

  FakeDaemon cred(d.socket("credentiald"),
                  {{"\"CredentialStatusReq\"", {credential_status(iso(later), tenancy)}}});
  FakeDaemon proxy(d.socket("proxyd"),
                   {{std::string(kStatusReq), {proxy_status_reply(7, {{8125, "http"}})}}});
  // An existing bundle is used as it is, without a download.
  fs::create_directories(d.home.config());
  fs::path bundle = d.home.config() / "ca_root_acme_a_b-c_d.pem";
  std::ofstream(bundle) << "";
  // The dry run is quoted for a POSIX shell, whatever MSYSTEM says.
  JxdRun dry = d.jxd(
      {"beta", "tool", "aws", "--dry-run", "s3", "ls", "s3://my bucket/", "--recursive", "it's"},
      {"MSYSTEM=MINGW64"});
  EXPECT_EQ(dry.exit_code, 0) << dry.err;
  EXPECT_EQ(dry.out,
            "AWS_ACCESS_KEY_ID=kestro-placeholder\nAWS_CA_BUNDLE=" + bundle.string() +
                "\nAWS_SECRET_ACCESS_KEY=kestro-placeholder\nHTTPS_PROXY='http://127.0.0.1:8125'\n"
                "aws s3 ls 's3://my bucket/' --recursive 'it'\\''s'\n");
  EXPECT_EQ(d.jxd({"beta", "tool", "aws", "--dry-run", "s3", "ls", "s3://my bucket/"}).out,
            "AWS_ACCESS_KEY_ID=kestro-placeholder\nAWS_CA_BUNDLE=" + bundle.string() +
                "\nAWS_SECRET_ACCESS_KEY=kestro-placeholder\nHTTPS_PROXY='http://127.0.0.1:8125'\n"
                "aws s3 ls 's3://my bucket/'\n");
  EXPECT_EQ(testing::slurp_file(bundle), "");

  // Without --dry-run the tool runs with the four variables; here `aws` is a script on PATH that
  // shows them and exits with its own status.
  fs::path bin = d.home.dir / "bin";
  fs::create_directory(bin);
  std::ofstream(bin / "aws")
      << "#!/bin/sh\nprintf '%s|%s|%s|%s|%s|%s' \"$HTTPS_PROXY\" "
         "\"$AWS_ACCESS_KEY_ID\" \"$AWS_SECRET_ACCESS_KEY\" \"$AWS_CA_BUNDLE\" "
         "\"${HTTP_PROXY-unset}\" \"$*\"\nexit 7\n";
  fs::permissions(bin / "aws", fs::perms::owner_all);
  JxdRun run = d.jxd({"beta", "tool", "aws", "s3", "ls", "--dry-run"},
                     {"PATH=" + bin.string() + ":/usr/bin:/bin"});
  EXPECT_EQ(run.exit_code, 7) << run.err;
  EXPECT_EQ(run.out, "http://127.0.0.1:8125|kestro-placeholder|kestro-placeholder|" +
                         bundle.string() + "|unset|s3 ls --dry-run");
  // "--" is a word for aws like any other.
  JxdRun dashes = d.jxd({"beta", "tool", "aws", "--", "--version"},
                        {"PATH=" + bin.string() + ":/usr/bin:/bin"});
  EXPECT_EQ(dashes.exit_code, 7) << dashes.err;
  EXPECT_TRUE(dashes.out.ends_with("|unset|-- --version")) << dashes.out;
  JxdRun no_aws = d.jxd({"beta", "tool", "aws", "s3", "ls"}, {"PATH=/nonexistent"});
  EXPECT_EQ(no_aws.exit_code, 1);
  EXPECT_EQ(
      no_aws.err,
      "Unable to run the AWS CLI: Check that 'aws' is installed and in your PATH: No such file "
      "or directory (os error 2)\n");
}

}  // namespace
}  // namespace kestro::desktop
