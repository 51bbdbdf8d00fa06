#!/usr/bin/env bash
# Hosts for the fleet test and the fleet bench, sourced by both inside a sandbox of their own
# (the controller): a bridge "fleet0" (10.28.0.1/24) that the vendor services listen on, and
# each host a throwaway root (scripts/sandbox --netns) in a network namespace of its own on that
# bridge, running sshd for root with the controller's key.
#
#   fleet_hosts.sh --host NAME VENDOR_ADDRESS WORK ADDRESS [closed]
# is what runs inside a host: the vendor's names lead to VENDOR_ADDRESS, "closed" shuts the
# direct route to port 443 (only a proxy gets through), then sshd stays in the foreground.

if [ "${1:-}" = "--host" ]; then
  set -euo pipefail
  name=$2 vendor=$3 work=$4 address=$5 closed=${6:-}
  {
    printf '127.0.0.1\tlocalhost\n'
    printf '%s\tapi.tovi.example api-staging.tovi.example events.tovi.example' "$vendor"
    printf ' events-staging.tovi.example go.tovi.example\n'
    printf '10.28.0.5\tmirror.fleet.example\n'
  } >/etc/hosts
  if [ "$closed" = closed ]; then
    iptables -A OUTPUT -p tcp --dport 443 -j REJECT --reject-with tcp-reset
  fi
  # A fresh machine's root has an empty home: this machine's (its shell's start-up files run for
  # every command that comes over SSH) stays out of the fleet's.
  mount -t tmpfs -o mode=0700 tmpfs /root
  install -d -m 0700 /root/.ssh /run/sshd
  install -m 0600 "$work/ssh/id.pub" /root/.ssh/authorized_keys
  ssh-keygen -q -t ed25519 -N '' -f /etc/ssh/fleet_host_key
  echo "host $name up at $address" >&2
  exec /usr/sbin/sshd -D -e -f "$work/ssh/sshd_config" -o "ListenAddress=$address"
fi

fleet_self=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd -P)/fleet_hosts.sh
fleet_repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd -P)
declare -A fleet_sandbox=()
trap fleet_stop_hosts EXIT

# fleet_network WORK ADDRESS...: the bridge with the controller's addresses, the vendor's names
# leading to the first, the client's key and sshd's settings.
fleet_network() {
  local work=$1 a
  shift
  mkdir -p "$work/ssh" "$work/logs"
  ip link add fleet0 type bridge
  for a in "$@"; do ip addr add "$a/24" dev fleet0; done
  ip link set fleet0 up
  sed -i 's/^127\.0\.0\.1\t\(localhost\) .*/127.0.0.1\t\1/' /etc/hosts
  printf '%s\tapi.tovi.example api-staging.tovi.example events.tovi.example' "$1" >>/etc/hosts
  printf ' events-staging.tovi.example go.tovi.example\n' >>/etc/hosts
  ssh-keygen -q -t ed25519 -N '' -f "$work/ssh/id"
  cat >"$work/ssh/sshd_config" <<EOF
HostKey /etc/ssh/fleet_host_key
PermitRootLogin prohibit-password
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
PidFile none
Subsystem sftp internal-sftp
EOF
  cat >"$work/ansible.cfg" <<EOF
[defaults]
forks = 8
host_key_checking = False
nocolor = True
retry_files_enabled = False
[ssh_connection]
pipelining = True
ssh_args = -o ControlMaster=auto -o ControlPersist=300s -o UserKnownHostsFile=/dev/null -o StrictHostKeyChecking=no -o LogLevel=ERROR
EOF
}

# fleet_start_host BUILD WORK NAME ADDRESS VENDOR_ADDRESS [closed]: a fresh host, in the background.
fleet_start_host() {
  local b=$1 work=$2 name=$3 address=$4
  ip netns add "$name"
  ip link add "v-$name" type veth peer name eth0 netns "$name"
  ip link set "v-$name" master fleet0 up
  ip -n "$name" addr add "$address/24" dev eth0
  ip -n "$name" link set eth0 up
  "$fleet_repo/scripts/sandbox" --netns "/run/netns/$name" --bind "$b" --bind "$work" \
    --pkexec "$b/tools/sandbox/tovi-sandbox-pkexec" -- \
    "$fleet_self" --host "$name" "$5" "$work" "$address" "${6:-}" >"$work/logs/$name.sandbox" 2>&1 &
  fleet_sandbox[$name]=$!
}

# fleet_stop_host NAME: the host's sandbox ends (with everything in it) and its namespace goes.
fleet_stop_host() {
  local pid=${fleet_sandbox[$1]}
  # The sandbox's unshare blocks SIGTERM while it waits; killed, it takes the host's whole pid
  # namespace with it (--kill-child).
  pkill -KILL -P "$pid" unshare || true
  wait "$pid" 2>/dev/null || true
  ip link del "v-$1" 2>/dev/null || true
  ip netns del "$1" || true
  unset "fleet_sandbox[$1]"
}

# fleet_stop_hosts: every host still running (on exit: a host's sandbox left to die with the
# controller's would leave its files behind in /dev/shm).
fleet_stop_hosts() {
  local name
  for name in "${!fleet_sandbox[@]}"; do fleet_stop_host "$name"; done
}

fleet_reachable() { timeout 1 bash -c "exec 3<>/dev/tcp/$1/$2" 2>/dev/null; }

# fleet_wait ADDRESS PORT WHAT: until something listens there (30 s at most).
fleet_wait() {
  local _
  for _ in $(seq 300); do fleet_reachable "$1" "$2" && return 0; sleep 0.1; done
  echo "FAILED: $3 ($1:$2) did not start" >&2
  return 1
}

# fleet_inventory WORK NAME=ADDRESS...: the inventory of the group "fleet".
fleet_inventory() {
  local work=$1 host
  shift
  {
    echo "[fleet]"
    for host in "$@"; do echo "${host%%=*} ansible_host=${host#*=}"; done
    echo "[fleet:vars]"
    echo "ansible_user=root"
    echo "ansible_ssh_private_key_file=$work/ssh/id"
    echo "ansible_python_interpreter=/usr/bin/python3"
  } >"$work/inventory"
}
