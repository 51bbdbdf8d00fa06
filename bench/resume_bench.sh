#!/usr/bin/env bash
# A whole unattended installation of a large package whose transfer is cut once at half, against
# the same installation uncut, in the sandbox against vendor-sim: the wall time to "installed"
# and the package's bytes on the wire (what vendor-sim sent, over every answer), interleaved
# run by run. Goal: the cut run under 1.1 times the uncut one in both.
#
#   resume_bench.sh BUILD_DIR [RUNS] [SIZE_MIB]                 (as root; 5 runs, 256 MiB)
# with TOVI_SEAL="CERT.pem KEY.pem TEAMID", the identity the product is sealed with again
#   resume_bench.sh --one BUILD_DIR PACKAGE cut|uncut            one run; prints "wall bytes"
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd -P)

one() {
  local b=$1 package=$2 mode=$3 work
  work=$(dirname "$package")
  local size rule=()
  size=$(stat -c %s "$package")
  [ "$mode" = cut ] && rule=(--rule "{\"path\":\"/downloads/\",\"cut_at\":$((size / 2)),\"count\":1}")
  "$repo/scripts/sandbox" --bind "$work" --ca "$b/vendor-keys/dev_ca.pem" \
    --pkexec "$b/tools/sandbox/tovi-sandbox-pkexec" -- bash -c '
    set -euo pipefail
    b=$1 package=$2; shift 2
    "$b/tools/vendor-sim/vendor-sim" --package "$package" --port-file /var/tmp/port \
      --sent-log /var/tmp/sent "$@" >/dev/null 2>&1 &
    for _ in $(seq 200); do [ -s /var/tmp/port ] && break; sleep 0.05; done
    home=/home/tovi-user
    mkdir -p "$home/Downloads" && cp -a "$b/Installer.app" "$home/Downloads/"
    chown -R tovi-user: "$home/Downloads"
    cd "$home"
    start=$(date +%s.%N)
    tovi-as-user "$home/Downloads/Installer.app/Contents/MacOS/Installer" --unattended \
      >/var/tmp/out 2>&1 || { cat /var/tmp/out >&2; exit 1; }
    end=$(date +%s.%N)
    bytes=$(grep "\"/downloads/" /var/tmp/sent | grep -o "\"bytes\":[0-9]*" | cut -d: -f2 |
            awk "{ s += \$1 } END { print s }")
    awk -v s="$start" -v e="$end" -v n="$bytes" "BEGIN { print e - s, n }"' sh "$b" "$package" "${rule[@]}"
}

if [ "${1:-}" = "--one" ]; then
  one "$2" "$3" "$4"
  exit
fi

b=$(cd "$1" && pwd -P)
runs=${2:-5}
size=${3:-256}
work=$(mktemp -d /var/tmp/resume-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
package="$work/package.zip"
read -r -a seal <<<"${TOVI_SEAL:?the sealing identity: CERT KEY TEAMID}"
"$repo/bench/padded_package.sh" "$b" "$package" "$size" "${seal[@]}"

: >"$work/uncut"
: >"$work/cut"
for run in $(seq "$runs"); do
  # Alternate which goes first, so that neither always finds the machine warmer.
  order="uncut cut"
  [ $((run % 2)) -eq 0 ] && order="cut uncut"
  for mode in $order; do one "$b" "$package" "$mode" >>"$work/$mode"; done
done

median() { sort -n | awk '{ a[NR] = $1 } END { m = (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2; print m }'; }
package_bytes=$(stat -c %s "$package")
printf '%-7s %5s %12s %12s %16s\n' run runs "wall median" "wall min" "bytes median"
for mode in uncut cut; do
  printf '%-7s %5s %11.2fs %11.2fs %16s\n' "$mode" "$runs" "$(cut -d' ' -f1 "$work/$mode" | median)" \
    "$(cut -d' ' -f1 "$work/$mode" | sort -n | head -1)" "$(cut -d' ' -f2 "$work/$mode" | median)"
done
ratios=$(paste -d' ' "$work/cut" "$work/uncut" | awk '{ print $1 / $3, $2 / $4 }')
echo "package: $package_bytes bytes"
echo "cut/uncut wall, pair by pair: min $(echo "$ratios" | cut -d' ' -f1 | sort -n | head -1)," \
  "median $(echo "$ratios" | cut -d' ' -f1 | median)"
echo "cut/uncut bytes on the wire, median: $(echo "$ratios" | cut -d' ' -f2 | median)"
