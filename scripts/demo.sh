#!/usr/bin/env bash
# The demo: a tenant on loopback, a headless login, the daemons, and real tools whose requests
# get the tenant's credentials injected without the tools ever holding them.
#
#   bash scripts/demo.sh [build dir]        (default: build/default)
#
# 1. starts the demo tenant (testing/demo_tenant) with a directive file that injects a bearer
#    token for one HTTPS echo upstream, a query parameter for a second one, an AWS signature for
#    the S3 stub and a basic-auth header for a smart-HTTP git server;
# 2. logs in headless (`jxd login --no-browser`), curl following the authorize URL;
# 3. runs `jxd start`, fetches the tenant CA (`jxd get-tenant-ca-cert`), points the tools' CA
#    variables at it, and inside `jxd beta shell` runs curl, python3 requests, git ls-remote and
#    aws s3 ls;
# 4. prints what each upstream received and checks that no tool saw a secret;
# 5. stops everything; every file it made is in one temporary directory, removed at the end
#    (KESTRO_DEMO_KEEP=1 keeps it).
#
# The cloud metadata address 169.254.169.254 is an address of the namespace's loopback interface
# (below), so the daemons' gathering asks nothing outside; KESTRO_DEMO_METADATA_STUB=1 puts an
# EC2 metadata stub there (testing/netns/imds_stub.py) and the demo checks that the daemons
# detected AWS and sent the stub's identity document; without it, that they sent nulls.
#
# Nothing leaves the machine: every host name is a ".test" name that only the tenant's router
# knows, the router refuses every other name, and nothing is resolved.
# Exit status: 0 when every check passed, 77 when something the demo needs is missing, else 1.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(cd "${1:-$root/build/default}" 2>/dev/null && pwd || echo "${1:-$root/build/default}")
jxd=$build/jxd
tenant_bin=$build/demo_tenant

demo_prefix=demo
# shellcheck source=scripts/demo_lib.sh
. "$root/scripts/demo_lib.sh"

# ---- a network of its own: only the loopback interface exists, so nothing the demo starts can
# reach another machine. The proxy looks up the name of every host it forwards to (its loop
# check, the pass-through of an undecrypted tunnel); here those lookups find no resolver and fail
# at once instead of asking the machine's name server about the demo's ".test" names.
enter_loopback_netns "$0" "$@"

step() { printf '\n== %s\n' "$*"; }

# ---- what the demo needs
[ -x "$jxd" ] || needs "the jxd executable at $jxd (build it: cmake --build --preset default)"
[ -x "$tenant_bin" ] || needs "the demo tenant at $tenant_bin (build it: cmake --build --preset default)"
for tool in curl git openssl /usr/bin/python3 /usr/bin/aws; do
  command -v "$tool" >/dev/null || needs "$tool (bash scripts/install-deps.sh)"
done
/usr/bin/python3 -c 'import requests, botocore, cryptography' 2>/dev/null ||
  needs "python3-requests, python3-botocore and python3-cryptography (bash scripts/install-deps.sh)"

# ---- one temporary directory for everything: home, runtime dir, tenant state, tool output
work=$(mktemp -d "${TMPDIR:-/tmp}/jxd-demo.XXXXXX")
chmod 700 "$work"
isolate_environment "$work"
mkdir -m 700 "$work/tenant" "$work/tools" "$work/git"

cleanup() {
  local status=$?
  set +e
  # A daemon that outlived `jxd stop` is ended here, so the demo never leaves one behind.
  end_demo_processes
  if [ "${KESTRO_DEMO_KEEP:-0}" = 1 ]; then
    say "demo: kept $work" >&2
  else
    rm -rf "$work"
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

secret() { printf '%s-%s' "$1" "$(openssl rand -hex 12)"; }

# ---- step 1: the tenant
step "1. The demo tenant (loopback only)"
say "work directory: $work"
stack=demo.test
tenant=acme
api_token=$(secret demo-api-token)
query_key=$(secret demo-query-key)
aws_key_id=AKIA$(openssl rand -hex 8 | tr a-f A-F)
aws_secret=$(secret demo-aws-secret)
aws_session=$(secret demo-aws-session)
git_token=$(secret demo-git-token)
git_basic=$(printf 'demo:%s' "$git_token" | base64 -w0)
secrets=("API_TOKEN=$api_token" "QUERY_KEY=$query_key" "AWS_ACCESS_KEY_ID=$aws_key_id"
         "AWS_SECRET_ACCESS_KEY=$aws_secret" "AWS_SESSION_TOKEN=$aws_session" "GIT_TOKEN=$git_token" "GIT_BASIC=$git_basic")

directive() {  # host, filters
  cat <<EOF
{"version":"1.0.0","id":"demo-$1","resourceSetId":"rs-demo","issuedAt":"i","expirationTime":"e",
 "clientWorkload":{"id":"cw-demo","name":"developer tools","tls":true},
 "targetWorkload":{"id":"sw-$1","name":"$1","action":"forward",
   "serviceEndpoint":{"applicationProtocol":"http","transportProtocol":"TCP","host":"$1","port":443,"tls":true},
   "filters":{"inject":{"http":$2}}}}
EOF
}
# Posture: the bearer directive holds only for this machine's host name, the fenced one only for
# another machine's; the tenant refuses a directive whose assessments do not match. (The host name
# is a fact every host reports; a container or a root without systemd has no machine id.)
host_name=$(uname -n)
other_host_name=another-machine.$stack
cat >"$work/tenant/directives.json" <<EOF
{"tenant":"$tenant","stack_domain":"$stack",
 "credentials":{"API_TOKEN":"$api_token","QUERY_KEY":"$query_key","AWS_ACCESS_KEY_ID":"$aws_key_id",
                "AWS_SECRET_ACCESS_KEY":"$aws_secret","AWS_SESSION_TOKEN":"$aws_session","GIT_BASIC":"$git_basic"},
 "directives":{
  "bearer.$stack":$(directive "bearer.$stack" '{"headers":[{"authorization":"Bearer $API_TOKEN","action":"replace"}]}'),
  "query.$stack":$(directive "query.$stack" '{"queryParameters":[{"api_key":"$QUERY_KEY","action":"replace"}]}'),
  "s3.$stack":$(directive "s3.$stack" '{"signature":{"aws":{"version":"4","serviceName":"s3","region":"us-east-1","accessKeyId":"$AWS_ACCESS_KEY_ID","secretAccessKey":"$AWS_SECRET_ACCESS_KEY","sessionToken":"$AWS_SESSION_TOKEN"}}}'),
  "git.$stack":$(directive "git.$stack" '{"headers":[{"authorization":"Basic $GIT_BASIC","action":"replace"}]}'),
  "fenced.$stack":$(directive "fenced.$stack" '{"headers":[{"authorization":"Bearer $API_TOKEN","action":"replace"}]}')
 },
 "posture":{
  "bearer.$stack":{"workload":{"/host/hostname":"$host_name"}},
  "fenced.$stack":{"workload":{"/host/hostname":"$other_host_name"}}
 }}
EOF

# The S3 stub checks every signature with the real secret (botocore); the git host serves a
# bare repository through git http-backend.
/usr/bin/python3 "$root/lib/proxy/integration/testdata/s3_stub.py" "$aws_key_id" "$aws_secret" "$aws_session" \
  >"$work/tenant/s3.log" 2>&1 &
pids+=($!)
git -c init.defaultBranch=main init -q --bare "$work/git/demo.git"
git -C "$work/git" -c init.defaultBranch=main init -q work
git -C "$work/git/work" -c user.name=demo -c user.email=demo@example.invalid \
  commit -q --allow-empty -m "demo commit"
git -C "$work/git/work" push -q "$work/git/demo.git" HEAD:refs/heads/main
/usr/bin/python3 "$root/testing/demo_tenant/git_cgi_host.py" "$work/git" "$work/tenant/git.log" \
  >"$work/tenant/git.port" 2>&1 &
pids+=($!)
s3_port=$(wait_for_line "$work/tenant/s3.log" '^[0-9]+$') || fail "the S3 stub did not start"
git_port=$(wait_for_line "$work/tenant/git.port" '^[0-9]+$') || fail "the git host did not start"

start_demo_tenant "$work/tenant/directives.json" "$work/tenant" \
  --front "s3.$stack=$s3_port" --front "git.$stack=$git_port"
say "router 127.0.0.1:$DEMO_ROUTER_PORT routes: $DEMO_ROUTES"
say "issuer $DEMO_ISSUER; control plane https://$tenant.ec.$stack"

proxy_port=$(free_port)
use_demo_tenant "$proxy_port"

# ---- step 2: login
step "2. jxd login --no-browser (curl follows the authorize URL)"
headless_login "$stack" "$tenant" "$work/login.out"
sed -e '/^Browse to: /d' -e '/^$/d' "$work/login.out"

# ---- step 3: daemons, tenant CA, tools
step "3. jxd start, the tenant CA, the tools inside jxd beta shell"
"$jxd" start
"$jxd" get-tenant-ca-cert --stack-domain "$stack" --tenant-id "$tenant" --file "$work/tenant-ca.pem"
cmp -s "$work/tenant-ca.pem" "$DEMO_TENANT_CA" || fail "the fetched tenant CA is not the tenant's"
say "tenant CA written to $work/tenant-ca.pem"
export CURL_CA_BUNDLE=$work/tenant-ca.pem REQUESTS_CA_BUNDLE=$work/tenant-ca.pem
export GIT_SSL_CAINFO=$work/tenant-ca.pem AWS_CA_BUNDLE=$work/tenant-ca.pem
# The AWS CLI signs with placeholders; the proxy re-signs with the tenant's key.
export AWS_ACCESS_KEY_ID=AKIDPLACEHOLDER AWS_SECRET_ACCESS_KEY=placeholder AWS_DEFAULT_REGION=us-east-1
export AWS_CONFIG_FILE=$work/home/aws-config AWS_SHARED_CREDENTIALS_FILE=$work/home/aws-credentials
tools=$work/tools
cat >"$tools/script.sh" <<EOF
cd "$tools"
env >env.txt
curl -sS --max-time 30 https://bearer.$stack/hello >curl.out 2>&1; echo \$? >curl.status
/usr/bin/python3 -c 'import requests; r = requests.get("https://query.$stack/search", params={"q": "jxd"}, timeout=30); print(r.status_code, r.text.strip())' >python.out 2>&1; echo \$? >python.status
git ls-remote https://git.$stack/demo.git >git.out 2>&1; echo \$? >git.status
/usr/bin/aws --endpoint-url https://s3.$stack s3 ls >aws.out 2>&1; echo \$? >aws.status
curl -sS --max-time 30 https://fenced.$stack/hello >fenced.out 2>&1; echo \$? >fenced.status
exit 0
EOF
env -u SSL_CERT_FILE "$jxd" beta shell <"$tools/script.sh" >"$tools/shell.out" 2>&1 ||
  fail "jxd beta shell failed: $(cat "$tools/shell.out")"

# ---- step 4: what the upstreams received; what the tools saw
step "4. What each upstream received, and what each tool saw"
mask() {  # replaces each secret value by its name
  local text=$1 entry
  for entry in "${secrets[@]}"; do text=${text//"${entry#*=}"/<secret ${entry%%=*}>}; done
  printf '%s\n' "$text"
}
ok=1
report() {  # tool, upstream lines
  local tool=$1 status
  status=$(cat "$tools/$tool.status" 2>/dev/null || echo "?")
  say "-- $tool (exit $status)"
  say "   tool output:      $(head -c 300 "$tools/$tool.out" | tr '\n' ' ')"
  say "   upstream saw:     $(mask "$2")"
  [ "$status" = 0 ] || ok=0
}
report curl "$(grep '^bearer\.' "$DEMO_UPSTREAM_LOG" || echo '(nothing)')"
report python "$(grep '^query\.' "$DEMO_UPSTREAM_LOG" || echo '(nothing)')"
report git "$(grep -m2 "^git " "$work/tenant/git.log" 2>/dev/null || echo '(nothing)')"
report aws "$(grep -E '^(OK|REJECT) ' "$work/tenant/s3.log" || echo '(nothing)')"

# The fenced directive was refused: the tool got no interception and no credential.
say "-- curl to the fenced host, whose directive needs another machine (exit $(cat "$tools/fenced.status" 2>/dev/null || echo '?'))"
say "   tool output:      $(head -c 200 "$tools/fenced.out" | tr '\n' ' ')"
say "   tenant answered:  $(grep -m1 -o 'GetPolicy .*fenced\..* -> refused: .*' "$DEMO_TENANT_LOG" | sed 's/^GetPolicy .* -> //' || echo '(nothing)')"
grep -q 'fenced.* -> refused: the assessment does not meet the posture of fenced' "$DEMO_TENANT_LOG" ||
  { say "   ! the fenced directive was not refused"; ok=0; }
[ "$(cat "$tools/fenced.status" 2>/dev/null)" != 0 ] || { say "   ! the fenced request succeeded"; ok=0; }
grep -q '^fenced\..*authorization=Bearer' "$DEMO_UPSTREAM_LOG" &&
  { say "   ! a credential reached the fenced upstream"; ok=0; }
grep -q 'GetPolicy .*bearer\..* -> directive' "$DEMO_TENANT_LOG" ||
  { say "   ! the bearer directive (this machine's posture) was not served"; ok=0; }

# What the tenant received with the requests (its log shows tokens and signatures redacted).
say "-- assessments the tenant received (redacted)"
say "   command stream:   $(grep -m1 '^GetCommands agent assessment: ' "$DEMO_TENANT_LOG" | sed 's/^GetCommands agent assessment: //')"
say "   GetCredentials agent:    $(grep -m1 '^GetCredentials agent assessment: ' "$DEMO_TENANT_LOG" | sed 's/^GetCredentials agent assessment: //')"
say "   GetCredentials workload: $(grep -m1 '^GetCredentials workload assessment: ' "$DEMO_TENANT_LOG" | sed 's/^GetCredentials workload assessment: //')"
# The machine id as the daemon reported it: empty on a machine without /etc/machine-id and
# /var/lib/dbus/machine-id.
reported_id=$(grep -m1 '^GetCredentials workload assessment: ' "$DEMO_TENANT_LOG" | sed 's/^GetCredentials workload assessment: //' |
  /usr/bin/python3 -c 'import json, sys; print(json.load(sys.stdin).get("host", {}).get("machineId", ""))' 2>/dev/null || true)
say "   this machine:     host name $host_name, machine id ${reported_id:-(none: no /etc/machine-id or /var/lib/dbus/machine-id)}"

# The cloud metadata services: 169.254.169.254 is an address of this namespace's loopback
# interface, where nothing listens, or with KESTRO_DEMO_METADATA_STUB=1 the EC2 metadata stub.
daemon_log=$HOME/.local/state/KestroDesktop/Logs/proxy-daemon.log
detected=$(grep -m1 -o 'Detected [A-Za-z]* platform\.' "$daemon_log" 2>/dev/null || echo 'no cloud platform detected')
cloud_facts=$(grep -m1 '^GetCommands agent assessment: ' "$DEMO_TENANT_LOG" | sed 's/^GetCommands agent assessment: //' |
  /usr/bin/python3 -c 'import json, sys; a = json.load(sys.stdin); print(json.dumps({"aws": a.get("aws"), "azure": a.get("azure")}, separators=(",", ":")))' 2>/dev/null ||
  echo '(unreadable)')
say "-- cloud metadata at 169.254.169.254 (on this namespace's loopback interface)"
say "   metadata stub:    $(metadata_stub_requests | tr '\n' ' ' | sed 's/ $//')"
say "   proxy daemon log: $detected"
say "   agent cloud facts: $cloud_facts"
if [ -n "${KESTRO_METADATA_STUB_LOG:-}" ]; then
  [ "$detected" = "Detected AWS platform." ] || { say "   ! the daemon did not detect the stub's AWS platform"; ok=0; }
  case $cloud_facts in
    *'"instanceIdentityDocument":'*) ;;
    *) say "   ! the agent assessment carries no identity document"; ok=0 ;;
  esac
else
  [ "$detected" = "no cloud platform detected" ] || { say "   ! a cloud platform was detected without one"; ok=0; }
  [ "$cloud_facts" = '{"aws":null,"azure":null}' ] || { say "   ! cloud facts without a metadata service"; ok=0; }
fi

grep -q "authorization=Bearer $api_token\$" "$DEMO_UPSTREAM_LOG" || { say "   ! no bearer token reached the echo upstream"; ok=0; }
grep -q "api_key=$query_key" "$DEMO_UPSTREAM_LOG" || { say "   ! no query key reached the query upstream"; ok=0; }
grep -qs "authorization=Basic $git_basic\$" "$work/tenant/git.log" || { say "   ! no credential reached the git server"; ok=0; }
grep -q '^OK GET / ' "$work/tenant/s3.log" || { say "   ! the S3 stub saw no correctly signed request"; ok=0; }

leaked=0
for entry in "${secrets[@]}"; do
  value=${entry#*=}
  if grep -rqF -- "$value" "$tools"; then
    say "   ! the tools' environment, arguments or output hold ${entry%%=*}"
    leaked=1
  fi
done
if [ "$leaked" = 0 ]; then
  say "no secret in the tools' environment, command lines or output: yes"
else
  ok=0
fi

# ---- step 5: stop
step "5. jxd stop"
stop_daemons "$proxy_port"
say "no daemon listens any more; the proxy port and the daemons' sockets are closed"

# The access events reach the control plane (at the latest in the final flush of jxd stop), one
# request event for each tool's host, and none holds a secret.
# One line per host that got a request event: "<batches> <host>".
request_hosts=$(/usr/bin/python3 -c '
import json, sys
batches, hosts = 0, set()
for line in open(sys.argv[1]):
    if not line.strip():
        continue
    batches += 1
    for event in json.loads(line)["events"]:
        if event["meta"]["eventType"] == "http.request":
            hosts.add(event["network"]["serverWorkloadHost"])
print(batches, " ".join(sorted(hosts)))
' "$DEMO_EVENTS_LOG" 2>/dev/null || echo 0)
say "access events reported to the control plane: ${request_hosts%% *} batches, requests to: ${request_hosts#* }"
for host in bearer query git s3; do
  case " ${request_hosts#* } " in
    *" $host.demo.test "*) ;;
    *) say "   ! no request event for $host.demo.test"; ok=0 ;;
  esac
done
for entry in "${secrets[@]}"; do
  if grep -qsF -- "${entry#*=}" "$DEMO_EVENTS_LOG"; then
    say "   ! an access event holds ${entry%%=*}"
    ok=0
  fi
done
[ "$ok" = 1 ] || fail "some check did not pass (see above)"
say "demo: all checks passed"
