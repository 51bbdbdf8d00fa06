#!/usr/bin/env bash
# The fleet test: the Ansible role in deploy/ansible installs Tovi over SSH on five hosts, each a
# throwaway root (scripts/sandbox) in a network namespace of its own running sshd, on a bridge
# with the vendor services, a proxy and a mirror served by nginx:
#
#   direct   reaches the vendor (vendor-sim) itself
#   proxied  has its direct route to the vendor closed and goes through tinyproxy
#   mirrored is pointed at a mirror folder (tovi-mirror) served by nginx, events off; its vendor
#            names lead to a vendor of its own that must hear nothing
#   failing  has a vendor that answers 500
#   upgraded reaches the vendor itself and starts with an older release installed (the
#            development product sealed as 0.0.9, laid where an install puts it)
#
# Phases, one playbook run each: check mode (says it would install, changes nothing), the first
# run (installs on each host but the failing one, which fails with its cause; the upgraded host
# goes from 0.0.9 to the build's release), the second run (changes nothing, downloads nothing).
#
#   fleet_test.sh BUILD_DIR RELEASE_VERSION     (as root; exits 77, skipped, otherwise)
#   TOVI_FLEET_KEEP=DIR keeps the work folder (logs, play output) in DIR.
set -euo pipefail

repo=$(cd "$(dirname "$0")/../.." && pwd -P)
[ "${1:-}" = "--controller" ] && shift && controller=1
b=$(cd "$1" && pwd -P)
version=$2

if [ -z "${controller:-}" ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "SKIPPED: the fleet test needs root (network namespaces, throwaway roots, sshd)"
    exit 77
  fi
  exec "$repo/scripts/sandbox" --bind "$b" --ca "$b/vendor-keys/dev_ca.pem" \
    ${TOVI_FLEET_KEEP:+--share "$TOVI_FLEET_KEEP"} -- "$0" --controller "$b" "$version"
fi

# The controller: the bridge, the vendors, the proxy, the mirror, the hosts; then the phases.
w=/var/tmp/fleet
[ -n "${TOVI_FLEET_KEEP:-}" ] && w=$TOVI_FLEET_KEEP
mkdir -p "$w"/{ssh,mirror,logs}
failures=0
fail() { echo "FAILED: $*" >&2; failures=$((failures + 1)); }
lines() { cat "$1" 2>/dev/null | wc -l; }
# The lines a log gained since a count.
since() { tail -n +"$(($2 + 1))" "$1" 2>/dev/null; }
started=$SECONDS
lap() { echo "== $1 ($((SECONDS - started)) s)"; }

hosts=(direct proxied mirrored failing upgraded)
declare -A address=([direct]=10.28.0.11 [proxied]=10.28.0.12 [mirrored]=10.28.0.13 [failing]=10.28.0.14
  [upgraded]=10.28.0.15)
declare -A vendor=([direct]=10.28.0.1 [proxied]=10.28.0.1 [mirrored]=10.28.0.3 [failing]=10.28.0.4
  [upgraded]=10.28.0.1)

source "$repo/deploy/tests/fleet_hosts.sh"
fleet_network "$w" 10.28.0.1 10.28.0.3 10.28.0.4 10.28.0.5

sim=$b/tools/vendor-sim/vendor-sim
start_vendor() {  # ADDRESS NAME [vendor-sim options...]
  local a=$1 n=$2
  shift 2
  "$sim" --listen "$a" --port 443 --requests-log "$w/logs/$n.requests" \
    --events-log "$w/logs/$n.events" "$@" >"$w/logs/$n.out" 2>&1 &
}
start_vendor 10.28.0.1 vendor
start_vendor 10.28.0.3 mirrored-vendor
start_vendor 10.28.0.4 failing-vendor --rule '{"path": "/api/updates/", "status": 500}'

printf '%s\n' 'User nobody' 'Group nogroup' 'Port 8888' 'Listen 10.28.0.1' 'Timeout 120' \
  "LogFile \"$w/logs/proxy.log\"" 'LogLevel Connect' 'MaxClients 50' 'ConnectPort 443' \
  >"$w/tinyproxy.conf"
: >"$w/logs/proxy.log"
chmod 0666 "$w/logs/proxy.log"
tinyproxy -d -c "$w/tinyproxy.conf" >/dev/null 2>&1 &

for h in "${hosts[@]}"; do
  fleet_start_host "$b" "$w" "$h" "${address[$h]}" "${vendor[$h]}" \
    "$([ "$h" = proxied ] && echo closed)"
done
for a in 10.28.0.1 10.28.0.3 10.28.0.4; do fleet_wait "$a" 443 vendor-sim; done
fleet_wait 10.28.0.1 8888 tinyproxy

# The mirror: one release of the vendor's services in a folder, served by nginx over HTTPS with
# a certificate of its own from the development CA.
"$b/tools/mirror/tovi-mirror" "$w/mirror" >"$w/logs/mirror.out" 2>&1 ||
  { cat "$w/logs/mirror.out" >&2; exit 1; }
openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=mirror.fleet.example \
  -keyout "$w/mirror.key" -out "$w/mirror.csr" 2>/dev/null
openssl x509 -req -in "$w/mirror.csr" -CA "$b/vendor-keys/dev_ca.pem" -CAkey "$b/vendor-keys/dev_ca.key" \
  -set_serial 28 -days 1 -extfile <(echo subjectAltName=DNS:mirror.fleet.example) \
  -out "$w/mirror.pem" 2>/dev/null
mkdir -p "$w/nginx"
cat >"$w/nginx/nginx.conf" <<EOF
daemon off;
user root;
error_log $w/logs/nginx.error;
pid $w/nginx/nginx.pid;
events { worker_connections 64; }
http {
  access_log $w/logs/mirror.access;
  client_body_temp_path $w/nginx;
  proxy_temp_path $w/nginx;
  fastcgi_temp_path $w/nginx;
  uwsgi_temp_path $w/nginx;
  scgi_temp_path $w/nginx;
  server {
    listen 10.28.0.5:443 ssl;
    server_name mirror.fleet.example;
    ssl_certificate $w/mirror.pem;
    ssl_certificate_key $w/mirror.key;
    root $w/mirror;
  }
}
EOF
nginx -c "$w/nginx/nginx.conf" -p "$w/nginx" >"$w/logs/nginx.out" 2>&1 &
fleet_wait 10.28.0.5 443 nginx
# What the vendor heard while the mirror was made.
vendor_mirrored=$(lines "$w/logs/vendor.requests")
for h in "${hosts[@]}"; do fleet_wait "${address[$h]}" 22 "sshd on $h"; done

# The upgraded host's older release: the development product sealed again as 0.0.9, with the
# record the helper keeps.
older=$w/older
cp -a "$b/tools/vendor-sim/product" "$older"
"$b/tools/codesign/tovi-codesign" seal --cert "$b/codesign/team.pem" --key "$b/codesign/team.key" \
  --release 0.0.9 "$older/Tovi.app" "$older/ToviUninstaller.app" "$older/IOKitVKAv.kext" \
  >"$w/logs/older.seal" 2>&1 || { cat "$w/logs/older.seal" >&2; exit 1; }
ssh -i "$w/ssh/id" -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR \
  "root@${address[upgraded]}" sh -es -- "$older" <<'LAY'
s="/Library/Application Support/tovi"
install -d -m 1725 "$s"
install -d /Library/LaunchDaemons /Library/Extensions /var/db/tovi
cp -a "$1/tovi_s" "$1/tovi_u" "$1/Tovi.app" "$1/ToviUninstaller.app" "$s/"
cp -a "$1/com.tovi.s.plist" "$1/com.tovi.u.plist" /Library/LaunchDaemons/
cp -a "$1/IOKitVKAv.kext" /Library/Extensions/
chown -R root:root "$s" /Library/LaunchDaemons /Library/Extensions
echo 'release 0.0.9 tovi-0.0.9' >/var/db/tovi/release
LAY
lap "hosts up"

fleet_inventory "$w" $(for h in "${hosts[@]}"; do echo "$h=${address[$h]}"; done)
release=$b/Tovi-Installer.run
cat >"$w/vars.yml" <<VARS
tovi_release_file_src: $release
tovi_release_file_sha256: $(sha256sum "$release" | cut -d' ' -f1)
tovi_release_version: "$version"
VARS
mkdir -p "$w/host_vars"
echo 'tovi_proxy: http://10.28.0.1:8888' >"$w/host_vars/proxied.yml"
printf 'tovi_mirror: https://mirror.fleet.example\ntovi_events: none\ntovi_start_after_install: false\n' \
  >"$w/host_vars/mirrored.yml"
export ANSIBLE_CONFIG=$w/ansible.cfg

# One playbook run: PHASE [ansible-playbook options...]; its output in $w/logs/PHASE.play.
play() {
  local phase=$1
  shift
  lap "$phase"
  ansible-playbook -i "$w/inventory" -e "@$w/vars.yml" "$@" "$repo/deploy/tests/fleet.yml" \
    >"$w/logs/$phase.play" 2>&1 || true
  sed -n '/^PLAY RECAP/,$p' "$w/logs/$phase.play"
}
# recap PHASE HOST FIELD: the count the play's recap gives the host.
recap() {
  sed -n "s/^$2 *:.* $3=\([0-9]*\).*/\1/p" "$w/logs/$1.play"
}
expect_recap() {  # PHASE HOST changed|unchanged|failed
  local changed failed
  changed=$(recap "$1" "$2" changed) failed=$(recap "$1" "$2" failed)
  case "$3" in
    changed) [ "${changed:-0}" -gt 0 ] && [ "$failed" = 0 ] ;;
    unchanged) [ "$changed" = 0 ] && [ "$failed" = 0 ] ;;
    failed) [ "$failed" = 1 ] ;;
  esac || fail "$1: $2 is not $3 (changed=$changed failed=$failed; $w/logs/$1.play)"
}

play check --check
for h in "${hosts[@]}"; do
  expect_recap check "$h" changed
  grep -A1 "^changed: \[$h\] => {\$" "$w/logs/check.play" | grep -q "Would install Tovi $version" ||
    fail "check: $h does not say it would install $version"
done
for log in mirrored-vendor failing-vendor; do
  [ "$(lines "$w/logs/$log.requests")" = 0 ] || fail "check: $log was asked something"
done
[ "$(lines "$w/logs/vendor.requests")" = "$vendor_mirrored" ] || fail "check: the vendor was asked something"

# A release file whose SHA-256 is not the one given is neither sent nor run.
play wrongsum --limit direct -e tovi_release_file_sha256=$(printf '0%.0s' $(seq 64))
expect_recap wrongsum direct failed
grep -q "^fatal: \[direct\]: FAILED! .*its SHA-256 is not 0\{64\}: nothing was sent" "$w/logs/wrongsum.play" ||
  fail "wrongsum: the host was not failed for the release file's SHA-256"
[ "$(lines "$w/logs/vendor.requests")" = "$vendor_mirrored" ] || fail "wrongsum: the vendor was asked something"

play first
for h in direct proxied mirrored upgraded; do expect_recap first "$h" changed; done
grep -q "Installed Tovi $version over 0.0.9 (exit status 0)" "$w/logs/first.play" ||
  fail "first: the upgraded host does not say it went from 0.0.9 to $version"
expect_recap first failing failed
grep -A6 "^fatal: \[failing\]: FAILED!" "$w/logs/first.play" |
  grep -q '"msg": "Tovi was not installed: failed (cause failing, exit status 4)' ||
  fail "first: the failing host's cause is not in the play's output"
grep -q 'CONNECT api.tovi.example:443' "$w/logs/proxy.log" ||
  fail "first: the proxied host did not go through the proxy"
[ ! -s "$w/logs/mirrored-vendor.requests" ] ||
  fail "first: the mirrored host asked the vendor: $(head -c 300 "$w/logs/mirrored-vendor.requests")"
grep -q '^10\.28\.0\.13 .*"GET /[^"]*downloads/[^"]*" 200 ' "$w/logs/mirror.access" ||
  fail "first: the mirrored host did not fetch the package from the mirror"

vendor_before=$(lines "$w/logs/vendor.requests")
proxy_before=$(lines "$w/logs/proxy.log")
mirror_before=$(lines "$w/logs/mirror.access")
play second --limit '!failing'
for h in direct proxied mirrored upgraded; do
  expect_recap second "$h" unchanged
  grep -q "Tovi $version is installed already" "$w/logs/second.play" || fail "second: $h does not say it has $version"
done
[ "$(lines "$w/logs/vendor.requests")" = "$vendor_before" ] ||
  fail "second: the vendor was asked: $(since "$w/logs/vendor.requests" "$vendor_before" | head -c 300)"
[ "$(lines "$w/logs/proxy.log")" = "$proxy_before" ] || fail "second: the proxy was used"
[ "$(lines "$w/logs/mirror.access")" = "$mirror_before" ] || fail "second: the mirror was asked"

lap done
[ "$failures" = 0 ] || { echo "$failures failures; the plays' output in $w/logs" >&2; exit 1; }
