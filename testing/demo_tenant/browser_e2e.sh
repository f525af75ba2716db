#!/usr/bin/env bash
# The browser login with a real browser: `jxd login` against the demo tenant in a loopback-only
# network namespace, opening the authorize URL with the real xdg-open in its generic mode (no
# desktop environment), whose $BROWSER is headless Chromium trusting the demo's web CA through an
# NSS database and reaching the tenant through its router. The browser first visits the three
# error pages of the callback (a provider error, a wrong state, a missing code), then the
# authorize URL, and then stays in the foreground as a browser does. Checks:
#   - the login ends with "Login successful." while the browser still runs;
#   - each page's texts reached the browser (its DOM, --dump-dom);
#   - Chromium logged no console message for any page (a font it cannot decode among them).
# Screenshots of the pages go to ARTEFACT_DIR (default: BUILD_DIR/test-artefacts/browser_login).
#
#   browser_e2e.sh BUILD_DIR [ARTEFACT_DIR]
#
# Exit status: 0 when every check passed, 77 when Chromium is not installed (or no network
# namespace can be made), else 1.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=$(cd "$1" && pwd)
artefacts=${2:-$build/test-artefacts/browser_login}
jxd=$build/jxd
tenant_bin=$build/demo_tenant
demo_prefix=browser-login
# shellcheck source=scripts/demo_lib.sh
. "$root/scripts/demo_lib.sh"

chromium=$(command -v chromium || true)
[ -n "$chromium" ] || needs "chromium (bash scripts/install-deps.sh)"
enter_loopback_netns "$0" "$build" "$artefacts"

[ -x "$jxd" ] || fail "no jxd executable at $jxd"
[ -x "$tenant_bin" ] || fail "no demo tenant at $tenant_bin"
[ -x /usr/bin/xdg-open ] || fail "no /usr/bin/xdg-open (xdg-utils; bash scripts/install-deps.sh)"
command -v certutil >/dev/null || fail "no certutil (libnss3-tools; bash scripts/install-deps.sh)"

work=$(mktemp -d "${TMPDIR:-/tmp}/jxd-browser.XXXXXX")
chmod 700 "$work"
isolate_environment "$work"
# xdg-open's generic mode: no desktop environment and no display, so it runs $BROWSER.
unset DISPLAY WAYLAND_DISPLAY XDG_CURRENT_DESKTOP XDG_SESSION_DESKTOP DESKTOP_SESSION
unset KDE_FULL_SESSION KDE_SESSION_VERSION GNOME_DESKTOP_SESSION_ID MATE_DESKTOP_SESSION_ID
unset XDG_SESSION_TYPE BROWSER
mkdir -m 700 "$work/tenant" "$work/pages"
mkdir -p "$artefacts"

cleanup() {
  local status=$?
  set +e
  [ -s "$work/browser.pid" ] && kill "$(cat "$work/browser.pid")" 2>/dev/null
  end_demo_processes
  # A Chromium helper may still be writing its profile for a moment after the browser ended.
  for ((i = 0; i < 100; i++)); do rm -rf "$work" 2>/dev/null && break; sleep 0.1; done
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

cat >"$work/tenant/directives.json" <<'EOF'
{"tenant":"acme","stack_domain":"demo.test","credentials":{},"directives":{}}
EOF
start_demo_tenant "$work/tenant/directives.json" "$work/tenant"
use_demo_tenant "$(free_port)"

# The browser trusts the demo's web CA through the user's NSS database, as a user adds a CA.
mkdir -p "$HOME/.pki/nssdb"
certutil -d "sql:$HOME/.pki/nssdb" -N --empty-password
# The demo's web CA file is a bundle (the web root and the identity provider's root); certutil
# imports one certificate a file.
awk -v dir="$work" '/-----BEGIN CERTIFICATE-----/ { n++ } n { print > (dir "/web-ca-" n ".pem") }' "$DEMO_WEB_CA"
for ca in "$work"/web-ca-*.pem; do
  certutil -d "sql:$HOME/.pki/nssdb" -A -t "C,," -n "jxd demo $(basename "$ca" .pem)" -i "$ca"
done

# Chromium refuses to run as root with its sandbox.
sandbox=--disable-dev-shm-usage
[ "$(id -u)" = 0 ] && sandbox="--no-sandbox --disable-dev-shm-usage"
# The browser: each page loaded by a headless Chromium of its own (its DOM to pages/NAME.html,
# its log to pages/NAME.log, a screenshot to the artefacts), then it stays in the foreground.
cat >"$work/browser.sh" <<EOF
#!/bin/bash
url=\$1
echo \$\$ >"$work/browser.pid"
chrome() {  # name url what
  local out=$work/pages/\$1
  timeout 60 "$chromium" --headless $sandbox --disable-gpu --no-first-run \\
    --no-default-browser-check --disable-extensions --disable-background-networking \\
    --disable-component-update --disable-sync --user-data-dir="$work/profile-\$1-\$3" \\
    --proxy-server=http://127.0.0.1:$DEMO_ROUTER_PORT --enable-logging=stderr --v=0 \\
    --window-size=900,700 "\$4" "\$2" >"\$out.\$3" 2>"\$out.\$3.log"
}
page() {  # name url
  chrome "\$1" "\$2" dom --dump-dom
  chrome "\$1" "\$2" png --screenshot="$artefacts/\$1.png"
}
ls -l /proc/self/fd >"$work/browser.fds"
# The callback address from the authorize URL's redirect_uri, percent-decoded.
redirect=\$(printf '%s' "\$url" | sed -n 's/.*[?&]redirect_uri=\([^&]*\).*/\1/p')
redirect=\$(printf '%b' "\${redirect//%/\\\\x}")
state=\$(printf '%s' "\$url" | sed -n 's/.*[?&]state=\([^&]*\).*/\1/p')
page provider_error "\$redirect?error=access_denied&error_description=details%20not%20shown&state=\$state"
page wrong_state "\$redirect?code=not-this-login&state=another-login"
page missing_code "\$redirect?state=\$state"
chrome success "\$url" dom --dump-dom
: >"$work/browser.done"
exec sleep 300
EOF
chmod 700 "$work/browser.sh"

# ---- the login, with xdg-open and the browser
started=$(date +%s.%N)
BROWSER=$work/browser.sh PATH=/usr/bin:/bin "$jxd" login --stack-domain demo.test \
  --client-id "kestro:demo:acme:user_identity:oidc:demo-user" >"$work/login.out" 2>&1 </dev/null &
login_pid=$!
pids+=("$login_pid")
daemons_started=1
ended=0
for ((i = 0; i < 2400; i++)); do  # 120 s
  if ! kill -0 "$login_pid" 2>/dev/null; then
    ended=1
    break
  fi
  sleep 0.05
done
[ "$ended" = 1 ] || fail "jxd login did not end within 120 s: $(cat "$work/login.out")"
login_status=0
wait "$login_pid" || login_status=$?
took=$(awk "BEGIN { printf \"%.2f\", $(date +%s.%N) - $started }")
say "jxd login ended after ${took} s with status $login_status"
sed -e '/^$/d' "$work/login.out"
[ "$login_status" = 0 ] || fail "jxd login failed"
grep -qx "Login successful." "$work/login.out" || fail "no 'Login successful.' line"
if grep -q "Could not automatically open a browser" "$work/login.out"; then fail "xdg-open failed"; fi
[ -s "$work/browser.pid" ] || fail "the browser was never started"
kill -0 "$(cat "$work/browser.pid")" 2>/dev/null || fail "the browser no longer runs"
say "the browser still runs after the login: yes"
# The success page's dump ends when Chromium has loaded it (at most its 60 s time-out).
for ((i = 0; i < 1400; i++)); do [ -e "$work/browser.done" ] && break; sleep 0.05; done
[ -e "$work/browser.done" ] || fail "the browser did not finish loading the success page within 70 s"

# ---- what the browser showed
expect_page() {  # name text...
  local name=$1 text
  shift
  [ -s "$work/pages/$name.dom" ] || fail "$name: Chromium dumped no page: $(tail -5 "$work/pages/$name.dom.log")"
  for text in "$@"; do
    grep -qF -- "$text" "$work/pages/$name.dom" || fail "$name: the page lacks \"$text\": $(cat "$work/pages/$name.dom")"
  done
  # Any console message (a resource that failed, a font that could not be decoded) is a fault;
  # only Chromium's notice that it shows a fallback font while a slow font loads is not.
  if grep -E "CONSOLE|Failed to decode downloaded font|OTS parsing error" "$work/pages/$name".*log |
    grep -v "Slow network is detected"; then
    fail "$name: Chromium logged a console message for the page"
  fi
  say "$name: ok"
}
expect_page provider_error '<body class="error">' "Request Error" "access_denied" \
  "You canceled the login. If this was a mistake, close this browser tab and restart the login process."
if grep -q "details not shown" "$work/pages/provider_error.dom"; then fail "provider_error: the description was shown"; fi
expect_page wrong_state '<body class="error">' "Request Error" "Invalid state" \
  "does not belong to the login that this program started"
expect_page missing_code '<body class="error">' "Request Error" "Missing authorization code" \
  "The authorization server did not provide an authorization code."
expect_page success '<body class="success">' "Request Approved" \
  "Your application has been given permissions to use Kestro." \
  "You can close this window and return to your application."

# ---- the browser got the standard streams and nothing of jxd's
fds=$(grep -- ' -> ' "$work/browser.fds" | grep -v -- '-> /proc/[0-9]*/fd$' | sed 's/.* \([0-9]*\) -> .*/\1/' | tr '\n' ' ')
[ "$fds" = "0 1 2 " ] || fail "the browser holds more than its standard streams: $(cat "$work/browser.fds")"
say "the browser's descriptors: $fds"
say "screenshots: $artefacts"
say "browser login: all checks passed"
