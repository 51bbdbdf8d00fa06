#!/usr/bin/env bash
# Whole unattended installations, one after the other, each in a throwaway root of its own, while
# busy processes keep every core loaded (two per core unless told otherwise). Every third run has
# a fault injected at a random moment (the Installer killed or sent SIGTERM, the helper killed,
# the network cut, the events' collector silent), and its invariants are checked: within 10 s of
# the Installer's end no root process of ours runs, the product is installed whole or not at all
# (and whole when the status says 0), no staging folder is left (after a kill: once the user's
# next run is over), and the Installer ends within 10 s of the fault (60 s when the run must
# end by itself: the helper killed, the network cut). Prints one line per run (exit status,
# seconds, and for a failure its cause as the Installer's and the helper's logs tell it), then
# how many failed and why, and how many invariants were violated. A failed run's logs are kept
# in the folder printed at the end.
#
#   install_stress.sh BUILD_DIR [RUNS] [BUSY_PER_CORE]     (as root; STRESS_FAULTS="kill cut"
#                                                           draws only those faults)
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

# One installation inside a throwaway root, with the fault $2 ("none", "kill", "term",
# "kill-helper", "cut", "silent") $4 seconds after the start. Writes the logs into the shared
# folder $3, the broken invariants into $3/violations, and prints "status seconds".
cat >"$work/one-run.sh" <<'ONE'
#!/usr/bin/env bash
set -uo pipefail
b=$1 fault=$2 out=$3 delay=${4:-0}
rules=()
[ "$fault" = silent ] && rules=(--rule '{"path":"/event","hold_ms":20000}')
"$b/tools/vendor-sim/vendor-sim" --port-file /var/tmp/port "${rules[@]}" >/dev/null 2>&1 &
for _ in $(seq 400); do [ -s /var/tmp/port ] && break; sleep 0.05; done
home=/home/tovi-user
mkdir -p "$home/Downloads" && cp -a "$b/Installer.app" "$home/Downloads/" && chown -R tovi-user: "$home/Downloads"
cd "$home"
installer="$home/Downloads/Installer.app/Contents/MacOS/Installer"
: >"$out/violations"
violation() { echo "$fault: $*" >>"$out/violations"; }
# Our root processes: the helper (also once its program is removed) and the registration step.
ours() {
  for exe in /proc/[0-9]*/exe; do
    case "$(readlink "$exe" 2>/dev/null)" in
      /Library/PrivilegedHelperTools/* | */Contents/MacOS/RegisterHelper*) echo "${exe%/exe}" ;;
    esac
  done
}
start=$(date +%s.%N)
tovi-as-user "$installer" --unattended >"$out/output" 2>&1 &
runner=$!
faulted=""
if [ "$fault" != none ] && [ "$fault" != silent ]; then
  sleep "$delay"
  faulted=$(date +%s.%N)
  case $fault in
    kill | term)
      pid=$(pgrep -u tovi-user -f -x "$installer --unattended" | head -1)
      signal=TERM
      [ "$fault" = kill ] && signal=KILL
      [ -n "$pid" ] && kill -s "$signal" "$pid" ;;
    kill-helper)
      pid=$(pgrep -f -x /Library/PrivilegedHelperTools/com.tovi.i.h | head -1)
      [ -n "$pid" ] && kill -KILL "$pid" ;;
    cut)
      iptables -A OUTPUT -p tcp -d 127.0.0.1 --dport 443 -m owner --uid-owner tovi-user \
        -j REJECT --reject-with tcp-reset ;;
  esac
fi
wait "$runner"
status=$?
end=$(date +%s.%N)
bound=10
case $fault in kill-helper | cut) bound=60 ;; esac
if [ -n "$faulted" ] && awk -v f="$faulted" -v e="$end" -v b="$bound" 'BEGIN { exit !(e - f > b) }'; then
  violation "the Installer ended $(awk -v f="$faulted" -v e="$end" 'BEGIN { printf "%.1f", e - f }') s after the fault"
fi
for _ in $(seq 100); do [ -z "$(ours)" ] && break; sleep 0.1; done
[ -z "$(ours)" ] || violation "a root process of ours outlived the Installer by 10 s"
present=0
for item in "/Library/Application Support/tovi/tovi_s" "/Library/Application Support/tovi/tovi_u" \
  "/Library/Application Support/tovi/Tovi.app" /Applications/Tovi.app; do
  [ -e "$item" ] && present=$((present + 1))
done
[ "$present" = 0 ] || [ "$present" = 4 ] || violation "$present of 4 items installed"
[ "$status" != 0 ] || [ "$present" = 4 ] || violation "status 0 with $present of 4 items installed"
staging() { find /tmp -mindepth 1 -maxdepth 1 -type d -name '????????-????-????-????-????????????'; }
if [ "$fault" = kill ] && [ -n "$(staging)" ]; then
  # The user's next run removes what the killed one left; the administrator refuses it.
  sed -i s/Result.YES/Result.NO/ /etc/polkit-1/rules.d/50-tovi-sandbox.rules && sleep 1
  tovi-as-user "$installer" --unattended >"$out/next-output" 2>&1
fi
[ -z "$(staging)" ] || violation "a staging folder was left"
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
violated=0
read -ra faults <<<"${STRESS_FAULTS:-kill term kill-helper cut silent}"
: >"$work/causes"
: >"$work/violations"
for run in $(seq "$runs"); do
  out=$work/run-$run
  mkdir -p "$out"
  fault=none delay=0
  if [ $((run % 3)) = 0 ]; then
    fault=${faults[RANDOM % ${#faults[@]}]}
    delay=$(awk -v r="$RANDOM" 'BEGIN { printf "%.1f", 1 + r % 80 / 10 }')
  fi
  result=$("$repo/scripts/sandbox" --bind "$work" --share "$out" --ca "$b/vendor-keys/dev_ca.pem" \
    --pkexec "$b/tools/sandbox/tovi-sandbox-pkexec" -- "$work/one-run.sh" "$b" "$fault" "$out" \
    "$delay" | tail -1)
  status=${result%% *}
  seconds=${result##* }
  if [ -s "$out/violations" ]; then
    violated=$((violated + $(wc -l <"$out/violations")))
    cat "$out/violations" >>"$work/violations"
    printf 'run %2d: %s after %ss, status %s: %s\n' "$run" "$fault" "$delay" "$status" \
      "$(paste -sd';' "$out/violations")"
    mv "$out" "$kept/"
    continue
  fi
  if [ "$fault" != none ]; then
    printf 'run %2d: %s after %ss: status %s in %ss, invariants hold\n' "$run" "$fault" "$delay" \
      "$status" "$seconds"
    rm -rf "$out"
    continue
  fi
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

echo "failed: $failed of $((runs - runs / 3)) runs without a fault"
[ "$failed" -eq 0 ] || sort "$work/causes" | uniq -c | sort -rn
echo "invariants violated: $violated in $((runs / 3)) runs with a fault"
[ "$violated" -eq 0 ] || sort "$work/violations" | uniq -c | sort -rn
[ "$failed" -eq 0 ] && [ "$violated" -eq 0 ] || echo "logs of the failed runs: $kept"
