#!/usr/bin/env bash
# The e2e test of the README's demo: runs scripts/demo.sh against a build directory and checks
# its report line by line. Exit 77 (skipped) when the demo says it lacks something (a network
# namespace among them).
#
#   demo_e2e.sh BUILD_DIR [--metadata-stub]
#
# The demo's cloud metadata address is on the loopback interface of its namespace: without
# --metadata-stub nothing listens there and the assessments carry nulls; with it the EC2 stub
# serves an identity document, which the agent assessment the tenant received must carry.
set -uo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=$1
with_stub=0
if [ "${2:-}" = --metadata-stub ]; then
  with_stub=1
  export KESTRO_DEMO_METADATA_STUB=1
else
  unset KESTRO_DEMO_METADATA_STUB
fi
out=$(mktemp "${TMPDIR:-/tmp}/jxd-demo-e2e.XXXXXX")
trap 'rm -f "$out"' EXIT
bash "$root/scripts/demo.sh" "$build" >"$out" 2>&1
status=$?
cat "$out"
[ "$status" = 77 ] && exit 77
fail() {
  echo "demo e2e: $*" >&2
  exit 1
}
[ "$status" = 0 ] || fail "demo.sh exited $status"
if [ "$with_stub" = 1 ]; then
  # The stub's document {"instanceId":"i-0netns"} in base64, and its signature.
  cloud=('^   metadata stub:    .*PUT /latest/api/token 200 .*GET /latest/dynamic/instance-identity/document 200'
         '^   proxy daemon log: Detected AWS platform\.$'
         '^   agent cloud facts: \{"aws":\{"instanceIdentityDocument":"eyJpbnN0YW5jZUlkIjoiaS0wbmV0bnMifQ==","instanceIdentityDocumentSignature":"netns-signature".*\},"azure":null\}$'
         '^   command stream:   \{.*"aws":\{"instanceIdentityDocument":"eyJpbnN0YW5jZUlkIjoiaS0wbmV0bnMifQ=='
         '^   GetCredentials agent:    \{.*"aws":\{"instanceIdentityDocument":"eyJpbnN0YW5jZUlkIjoiaS0wbmV0bnMifQ==')
else
  cloud=('^   metadata stub:    \(no metadata stub\)$'
         '^   proxy daemon log: no cloud platform detected$'
         '^   agent cloud facts: \{"aws":null,"azure":null\}$'
         '^   command stream:   \{"agent_proxy_version":"1\.35\.6259","aws":null,"azure":null,')
fi
# The machine id the host facts report: /etc/machine-id, else /var/lib/dbus/machine-id, in its
# GUID form; empty where neither exists (a container, a root without systemd).
machine_id=
for file in /etc/machine-id /var/lib/dbus/machine-id; do
  [ -e "$file" ] || continue
  id_digits=$(tr -d '[:space:]' <"$file" | tr 'A-F' 'a-f')
  machine_id=${id_digits:0:8}-${id_digits:8:4}-${id_digits:12:4}-${id_digits:16:4}-${id_digits:20:12}
  break
done
host_name=$(uname -n)
for expected in \
  '^-- curl \(exit 0\)$' \
  '^   tool output:      hello from bearer\.demo\.test' \
  '^   upstream saw:     bearer\.demo\.test GET /hello authorization=Bearer <secret API_TOKEN>$' \
  '^-- python \(exit 0\)$' \
  '^   tool output:      200 hello from query\.demo\.test' \
  '^   upstream saw:     query\.demo\.test GET /search\?api_key=<secret QUERY_KEY>&q=jxd' \
  '^-- git \(exit 0\)$' \
  'refs/heads/main' \
  'authorization=Basic <secret GIT_BASIC>' \
  '^-- aws \(exit 0\)$' \
  '^   upstream saw:     OK GET / ' \
  '^-- curl to the fenced host, whose directive needs another machine \(exit [1-9][0-9]*\)$' \
  '^   tenant answered:  refused: the assessment does not meet the posture of fenced\.demo\.test: workload /host/hostname is not "another-machine\.demo\.test"$' \
  '^   command stream:   \{"agent_proxy_version":"1\.35\.6259",.*"oidc":\{"identityToken":"<redacted>"\}.*"version":"1\.0\.0"\}$' \
  '^   GetCredentials agent:    \{"agent_proxy_version":"1\.35\.6259",.*"oidc":\{"identityToken":"<redacted>"\}' \
  "^   GetCredentials workload: .*\"host\":\\{\"hostname\":\"$host_name\",\"machineId\":\"$machine_id\"" \
  '^no secret in the tools. environment, command lines or output: yes$' \
  '^access events reported to the control plane: [1-9][0-9]* batches, requests to: bearer\.demo\.test git\.demo\.test query\.demo\.test s3\.demo\.test$' \
  '^demo: all checks passed$' \
  "${cloud[@]}"; do
  grep -qE -- "$expected" "$out" || fail "missing from the output: $expected"
done
# Nothing is left behind: the demo's temporary directory is gone.
work=$(sed -n 's/^work directory: //p' "$out" | head -1)
[ -n "$work" ] || fail "the demo named no work directory"
[ ! -e "$work" ] || fail "left behind: $work"
echo "demo e2e: passed"
