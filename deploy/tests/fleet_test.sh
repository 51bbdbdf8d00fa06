#!/usr/bin/env bash
# The fleet test: the Ansible role in deploy/ansible installs Tovi over SSH on four hosts, each a
# throwaway root (scripts/sandbox) in a network namespace of its own running sshd, on a bridge
# with the vendor services, a proxy and a mirror served by nginx:
#
#   direct   reaches the vendor (vendor-sim) itself
#   proxied  has its direct route to the vendor closed and goes through tinyproxy
#   mirrored is pointed at a mirror folder (tovi-mirror) served by nginx, events off; its vendor
#            names lead to a vendor of its own that must hear nothing
#   failing  has a vendor that answers 500
#
# Phases, one playbook run each: check mode (says it would install, changes nothing), the first
# run (installs on each host but the failing one, which fails with its cause), the second run
# (changes nothing, downloads nothing).
#
#   fleet_test.sh BUILD_DIR        (as root; exits 77, skipped, otherwise)
#   TOVI_FLEET_KEEP=DIR keeps the work folder (logs, play output) in DIR.
set -euo pipefail

if [ "${1:-}" = "--host" ]; then
  # Inside a host's sandbox: its names, its firewall, then sshd in the foreground.
  shift
  name=$1 vendor=$2 work=$3
  {
    printf '127.0.0.1\tlocalhost\n'
    printf '%s\tapi.tovi.example api-staging.tovi.example events.tovi.example events-staging.tovi.example go.tovi.example\n' "$vendor"
    printf '10.28.0.5\tmirror.fleet.example\n'
  } >/etc/hosts
  if [ "$name" = proxied ]; then
    iptables -A OUTPUT -p tcp --dport 443 -j REJECT --reject-with tcp-reset
  fi
  install -d -m 0700 /root/.ssh /run/sshd
  install -m 0600 "$work/ssh/id.pub" /root/.ssh/authorized_keys
  ssh-keygen -q -t ed25519 -N '' -f /etc/ssh/fleet_host_key
  exec /usr/sbin/sshd -D -e -f "$work/ssh/sshd_config" -o "ListenAddress=$4"
fi

repo=$(cd "$(dirname "$0")/../.." && pwd -P)
b=$(cd "${2:-$1}" && pwd -P)

if [ "${1:-}" != "--controller" ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "SKIPPED: the fleet test needs root (network namespaces, throwaway roots, sshd)"
    exit 77
  fi
  exec "$repo/scripts/sandbox" --bind "$b" --ca "$b/vendor-keys/dev_ca.pem" \
    ${TOVI_FLEET_KEEP:+--share "$TOVI_FLEET_KEEP"} -- "$0" --controller "$b"
fi

# The controller: the bridge, the vendors, the proxy, the mirror, the hosts; then the phases.
w=/var/tmp/fleet
[ -n "${TOVI_FLEET_KEEP:-}" ] && w=$TOVI_FLEET_KEEP
mkdir -p "$w"/{ssh,mirror,logs}
failures=0
fail() { echo "FAILED: $*" >&2; failures=$((failures + 1)); }
started=$SECONDS
lap() { echo "== $1 ($((SECONDS - started)) s)"; }

hosts=(direct proxied mirrored failing)
declare -A address=([direct]=10.28.0.11 [proxied]=10.28.0.12 [mirrored]=10.28.0.13 [failing]=10.28.0.14)
declare -A vendor=([direct]=10.28.0.1 [proxied]=10.28.0.1 [mirrored]=10.28.0.3 [failing]=10.28.0.4)

ip link add fleet0 type bridge
for a in 10.28.0.1 10.28.0.3 10.28.0.4 10.28.0.5; do ip addr add "$a/24" dev fleet0; done
ip link set fleet0 up
# The controller's own requests (the proxy's, the mirror tool's) reach the shared vendor.
sed -i 's/^127\.0\.0\.1\t\(localhost\) .*/127.0.0.1\t\1/' /etc/hosts
printf '10.28.0.1\tapi.tovi.example api-staging.tovi.example events.tovi.example events-staging.tovi.example go.tovi.example\n' >>/etc/hosts

sim=$b/tools/vendor-sim/vendor-sim
start_vendor() {  # ADDRESS NAME [vendor-sim options...]
  local a=$1 n=$2
  shift 2
  "$sim" --listen "$a" --port 443 --requests-log "$w/logs/$n.requests" \
    --events-log "$w/logs/$n.events" --port-file "$w/logs/$n.port" "$@" >"$w/logs/$n.out" 2>&1 &
}
start_vendor 10.28.0.1 vendor
start_vendor 10.28.0.3 mirrored-vendor
start_vendor 10.28.0.4 failing-vendor --rule '{"path": "/api/updates/", "status": 500}'

cat >"$w/tinyproxy.conf" <<EOF
User nobody
Group nogroup
Port 8888
Listen 10.28.0.1
Timeout 120
LogFile "$w/logs/proxy.log"
LogLevel Connect
MaxClients 50
ConnectPort 443
EOF
: >"$w/logs/proxy.log"
chmod 0666 "$w/logs/proxy.log"
tinyproxy -d -c "$w/tinyproxy.conf" >/dev/null 2>&1 &

# The hosts' key and sshd's settings.
ssh-keygen -q -t ed25519 -N '' -f "$w/ssh/id"
cat >"$w/ssh/sshd_config" <<EOF
HostKey /etc/ssh/fleet_host_key
PermitRootLogin prohibit-password
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
PidFile none
Subsystem sftp internal-sftp
EOF

for h in "${hosts[@]}"; do
  ip netns add "$h"
  ip link add "v-$h" type veth peer name eth0 netns "$h"
  ip link set "v-$h" master fleet0 up
  ip -n "$h" addr add "${address[$h]}/24" dev eth0
  ip -n "$h" link set eth0 up
  "$repo/scripts/sandbox" --netns "/run/netns/$h" --bind "$b" --bind "$w" \
    --pkexec "$b/tools/sandbox/tovi-sandbox-pkexec" -- \
    "$0" --host "$h" "${vendor[$h]}" "$w" "${address[$h]}" >"$w/logs/$h.sandbox" 2>&1 &
done

reachable() { timeout 1 bash -c "exec 3<>/dev/tcp/$1/$2" 2>/dev/null; }
wait_for() {  # ADDRESS PORT WHAT
  for _ in $(seq 300); do reachable "$1" "$2" && return 0; sleep 0.1; done
  echo "FAILED: $3 ($1:$2) did not start" >&2
  exit 1
}
for a in 10.28.0.1 10.28.0.3 10.28.0.4; do wait_for "$a" 443 "vendor-sim"; done
wait_for 10.28.0.1 8888 tinyproxy
for h in "${hosts[@]}"; do wait_for "${address[$h]}" 22 "sshd on $h"; done
lap "hosts up"

cat >"$w/ansible.cfg" <<CFG
[defaults]
forks = 8
host_key_checking = False
nocolor = True
retry_files_enabled = False
[ssh_connection]
pipelining = True
ssh_args = -o ControlMaster=auto -o ControlPersist=300s -o UserKnownHostsFile=/dev/null -o StrictHostKeyChecking=no -o LogLevel=ERROR
CFG
{
  echo "[fleet]"
  for h in "${hosts[@]}"; do echo "$h ansible_host=${address[$h]}"; done
  echo "[fleet:vars]"
  echo "ansible_user=root"
  echo "ansible_ssh_private_key_file=$w/ssh/id"
  echo "ansible_python_interpreter=/usr/bin/python3"
} >"$w/inventory"
export ANSIBLE_CONFIG=$w/ansible.cfg
ansible -i "$w/inventory" fleet -m ansible.builtin.ping
lap pinged
