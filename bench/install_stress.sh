#!/usr/bin/env bash
# Whole unattended installations, one after the other, each in a throwaway root of its own, while
# busy processes keep every core loaded (two per core unless told otherwise). Prints one line per
# run (exit status, seconds, and for a failure its cause as the Installer's and the helper's logs
# tell it), then how many failed and why. A failed run's logs are kept in the folder printed at
# the end.
#
#   install_stress.sh BUILD_DIR [RUNS] [BUSY_PER_CORE]     (as root)
set -euo pipefail
b=$(cd "$1" && pwd -P)
runs=${2:-30}
busy_per_core=${3:-2}
repo=$(cd "$(dirname "$0")/.." && pwd -P)
[ "$(id -u)" -eq 0 ] || { echo "install_stress: must run as root" >&2; exit 2; }

work=$(mktemp -d /var/tmp/install-stress.XXXXXX)
kept=$work/failed
mkdir -p "$kept"
busy=()
stop_busy() {
  for pid in "${busy[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${busy[@]}"; do wait "$pid" 2>/dev/null || true; done
  busy=()
}
trap 'stop_busy; [ -n "$(ls -A "$kept")" ] || rm -rf "$work"' EXIT

# One installation inside a throwaway root. Writes the logs into the shared folder $3 and prints
# "status seconds".
cat >"$work/one-run.sh" <<'ONE'
#!/usr/bin/env bash
set -uo pipefail
b=$1 out=$3
"$b/tools/vendor-sim/vendor-sim" --port-file /var/tmp/port >/dev/null 2>&1 &
for _ in $(seq 400); do [ -s /var/tmp/port ] && break; sleep 0.05; done
home=/home/tovi-user
mkdir -p "$home/Downloads" && cp -a "$b/Installer.app" "$home/Downloads/" && chown -R tovi-user: "$home/Downloads"
cd "$home"
start=$(date +%s.%N)
tovi-as-user "$home/Downloads/Installer.app/Contents/MacOS/Installer" --unattended >"$out/output" 2>&1
status=$?
end=$(date +%s.%N)
# The helper's log is still open while it leaves, and rotated once it has.
cat /tmp/tovi_i.log "$home"/tovi_logs/* >"$out/installer.log" 2>/dev/null
cat /Library/Logs/tovi/tovi_logs/* /Library/Logs/tovi/tovi_h.log >"$out/helper.log" 2>/dev/null
# What the helper did not move out of the staging folder.
find /tmp -mindepth 2 -maxdepth 2 -path '/tmp/????????-????-????-????-????????????/*' >"$out/staging-left"
echo "$status $(awk -v s="$start" -v e="$end" 'BEGIN { printf "%.1f", e - s }')"
ONE
chmod +x "$work/one-run.sh"

cores=$(nproc)
for _ in $(seq $((cores * busy_per_core))); do
  (while :; do :; done) &
  busy+=($!)
done
echo "$runs whole unattended installations with $((cores * busy_per_core)) busy processes on $cores cores"

failed=0
: >"$work/causes"
for run in $(seq "$runs"); do
  out=$work/run-$run
  mkdir -p "$out"
  result=$("$repo/scripts/sandbox" --bind "$work" --share "$out" --ca "$b/vendor-keys/dev_ca.pem" \
    --pkexec "$b/tools/sandbox/tovi-sandbox-pkexec" -- "$work/one-run.sh" "$b" unused "$out" |
    tail -1)
  status=${result%% *}
  seconds=${result##* }
  if [ "$status" = 0 ]; then
    printf 'run %2d: installed in %ss\n' "$run" "$seconds"
    rm -rf "$out"
    continue
  fi
  failed=$((failed + 1))
  # What the Installer reported, and what the helper said about its peer and its requests.
  cause=$(grep -ho 'Install failure: .*\|The helper was started but does not listen' \
    "$out/installer.log" | head -1)
  helper=$(grep -ho 'Socket peer refused.*\|Install request .* refused.*\|Install request .* failed.*' \
    "$out/helper.log" | head -1)
  [ -s "$out/helper.log" ] || helper="the helper logged nothing"
  [ -s "$out/staging-left" ] && helper="$helper; the staging folder still holds $(wc -l <"$out/staging-left") items"
  printf 'run %2d: status %s after %ss: %s (%s)\n' "$run" "$status" "$seconds" "${cause:-no failure logged}" "$helper"
  echo "status $status: ${cause:-no failure logged} (${helper})" >>"$work/causes"
  mv "$out" "$kept/"
done
stop_busy

echo "failed: $failed of $runs"
[ "$failed" -eq 0 ] || sort "$work/causes" | uniq -c | sort -rn
[ "$failed" -eq 0 ] || echo "logs of the failed runs: $kept"
