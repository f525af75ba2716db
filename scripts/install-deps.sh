#!/usr/bin/env bash
# Installs every Debian 12 package that the build, the tests and the benchmarks need.
# Idempotent: packages already present are left as they are.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config git ccache
  clang-16 libfuzzer-16-dev libclang-rt-16-dev clang-format
  # libraries
  libboost1.81-dev libboost-url1.81-dev
  libssl-dev zlib1g-dev
  libicu-dev
  libspdlog-dev libfmt-dev
  libgrpc++-dev libprotobuf-dev protobuf-compiler protobuf-compiler-grpc
  libkrb5-dev
  libcli11-dev
  libsecret-1-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  openssl curl tinyproxy socat
  python3 python3-botocore python3-awscrt python3-cryptography python3-jwt python3-requests
  # real peers and tools driven by the integration and end-to-end tests
  redis-server redis-tools postgresql-client awscli
  krb5-kdc krb5-admin-server krb5-user
  bash dash zsh fish tmux util-linux iproute2
  # the Secret Service tests: gnome-keyring-daemon on a private session bus, secret-tool as the
  # oracle; strace shows which files a command opens
  gnome-keyring dbus libsecret-tools strace
  # load benchmarks
  nginx-light wrk squid-openssl
  # the browser login test: a real browser opened through xdg-open, trusting the demo's web CA
  chromium libnss3-tools xdg-utils
)

if [ "$(id -u)" -eq 0 ]; then sudo=(); else sudo=(sudo); fi

# The tests of peer-uid checks and of another owner's files switch to a second user, nobody
# (uid 65534); a minimal image may lack it.
if ! getent passwd 65534 >/dev/null; then
  getent group 65534 >/dev/null || "${sudo[@]}" groupadd --gid 65534 nogroup
  "${sudo[@]}" useradd --uid 65534 --gid 65534 --no-create-home --home-dir /nonexistent \
    --shell /usr/sbin/nologin nobody
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all ${#packages[@]} packages present"
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update
"${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}"

# apt-get fails on an unknown package; check once more that nothing slipped through.
for p in "${missing[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    echo "install-deps: package $p did not install" >&2
    exit 1
  fi
done
echo "install-deps: done"
