#!/usr/bin/env bash
# The role's own cost: the wall time of one playbook run of the role (deploy/ansible) installing
# Tovi on three fresh hosts at once, against an administrator's three installations by hand, one
# host after the other (scp the release file, ssh in, run it --unattended). The hosts are the
# fleet test's (deploy/tests/fleet_hosts.sh) with one vendor; starting them is not timed. The
# sides alternate which goes first; prints each round and min and median of playbook/hand.
#
#   fleet_bench.sh BUILD_DIR [ROUNDS]      (as root)
#   TOVI_FLEET_PROFILE=1 also prints each playbook's slowest tasks (ansible.posix.profile_tasks).
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd -P)
[ "${1:-}" = "--controller" ] && shift && controller=1
b=$(cd "$1" && pwd -P)
rounds=${2:-3}
if [ -z "${controller:-}" ]; then
  [ "$(id -u)" -eq 0 ] || { echo "fleet bench: run as root" >&2; exit 2; }
  exec "$repo/scripts/sandbox" --bind "$b" --ca "$b/vendor-keys/dev_ca.pem" -- \
    "$0" --controller "$b" "$rounds"
fi

w=/var/tmp/fleet-bench
source "$repo/deploy/tests/fleet_hosts.sh"
fleet_network "$w" 10.28.0.1
"$b/tools/vendor-sim/vendor-sim" --listen 10.28.0.1 --port 443 >"$w/logs/vendor.out" 2>&1 &
fleet_wait 10.28.0.1 443 vendor-sim
release=$b/Tovi-Installer.run
cat >"$w/vars.yml" <<EOF
tovi_release_file_src: $release
tovi_release_file_sha256: $(sha256sum "$release" | cut -d' ' -f1)
EOF
export ANSIBLE_CONFIG=$w/ansible.cfg
if [ -n "${TOVI_FLEET_PROFILE:-}" ]; then
  export ANSIBLE_CALLBACKS_ENABLED=ansible.posix.profile_tasks
fi
declare -A address=([h1]=10.28.0.11 [h2]=10.28.0.12 [h3]=10.28.0.13)
fleet_inventory "$w" h1=10.28.0.11 h2=10.28.0.12 h3=10.28.0.13
ssh_options=(-i "$w/ssh/id" -o UserKnownHostsFile=/dev/null -o StrictHostKeyChecking=no
  -o LogLevel=ERROR)

fresh_hosts() {
  local h
  for h in h1 h2 h3; do
    [ -n "${fleet_sandbox[$h]:-}" ] && fleet_stop_host "$h"
    fleet_start_host "$b" "$w" "$h" "${address[$h]}" 10.28.0.1
  done
  for h in h1 h2 h3; do fleet_wait "${address[$h]}" 22 "sshd on $h"; done
}
now() { date +%s.%N; }

playbook() {
  ansible-playbook -i "$w/inventory" -e "@$w/vars.yml" "$repo/deploy/tests/fleet.yml" \
    >"$w/logs/play" 2>&1 || { cat "$w/logs/play" >&2; return 1; }
  if [ -n "${TOVI_FLEET_PROFILE:-}" ]; then
    sed -n '/^PLAY RECAP/,$p' "$w/logs/play" | grep -E ' -+ [0-9.]+s$' | head -12 >&2
  fi
}
by_hand() {
  local h
  for h in h1 h2 h3; do
    scp -q "${ssh_options[@]}" "$release" "root@${address[$h]}:/root/Tovi-Installer.run"
    ssh "${ssh_options[@]}" "root@${address[$h]}" /root/Tovi-Installer.run --unattended \
      >"$w/logs/hand-$h" 2>&1 || { cat "$w/logs/hand-$h" >&2; return 1; }
  done
}

printf '%-6s %12s %12s %8s\n' round "playbook s" "by hand s" ratio
: >"$w/ratios"
for round in $(seq "$rounds"); do
  sides=(playbook by_hand)
  [ $((round % 2)) -eq 0 ] && sides=(by_hand playbook)
  declare -A took=()
  for side in "${sides[@]}"; do
    fresh_hosts
    start=$(now)
    "$side"
    took[$side]=$(echo "$(now) - $start" | bc)
  done
  ratio=$(echo "scale=3; ${took[playbook]} / ${took[by_hand]}" | bc)
  echo "$ratio" >>"$w/ratios"
  printf '%-6s %12.1f %12.1f %8.3f\n' "$round" "${took[playbook]}" "${took[by_hand]}" "$ratio"
done
median() { sort -n | awk '{ a[NR] = $1 } END { print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }
echo "playbook/hand: min $(sort -n "$w/ratios" | head -1), median $(median <"$w/ratios") (goal under 1.2)"
