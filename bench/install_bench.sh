#!/usr/bin/env bash
# Whole unattended installations in the sandbox against vendor-sim serving a package padded to
# a given size: the wall time of each run minus the run's own pacing (15 ticks of 500 ms from
# start to exit), and the Installer's peak resident memory. Interleaved with each run, the
# standard tools do the installation's heavy steps on the same package in the same kind of
# sandbox (curl fetches the manifest and the package, openssl hashes it, bsdtar unpacks it):
# the ratio of the run's overhead to their time, pair by pair, is what the rest of an
# installation costs beyond moving the bytes.
#
#   install_bench.sh BUILD_DIR [RUNS] [SIZE_MIB...]     (as root)
# with TOVI_SEAL="CERT.pem KEY.pem TEAMID", the identity the product is sealed with again
set -euo pipefail
b=$(cd "$1" && pwd -P)
runs=${2:-10}
shift 2 || true
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(16 256)
repo=$(cd "$(dirname "$0")/.." && pwd -P)
pacing=7.5

if [ "${1:-}" = "--inside" ]; then :; fi

work=$(mktemp -d /var/tmp/install-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT

# One installation inside a throwaway root; prints "wall_seconds max_rss_kib".
cat >"$work/one-run.sh" <<'ONE'
#!/usr/bin/env bash
set -euo pipefail
b=$1 package=$2
"$b/tools/vendor-sim/vendor-sim" --package "$package" --port-file /var/tmp/port >/dev/null 2>&1 &
for _ in $(seq 200); do [ -s /var/tmp/port ] && break; sleep 0.05; done
home=/home/tovi-user
mkdir -p "$home/Downloads" && cp -a "$b/Installer.app" "$home/Downloads/" && chown -R tovi-user: "$home/Downloads"
cd "$home"
/usr/bin/time -f "%e %M" -o /var/tmp/time tovi-as-user "$home/Downloads/Installer.app/Contents/MacOS/Installer" --unattended >/var/tmp/out 2>&1 \
  || { cat /var/tmp/out >&2; exit 1; }
cat /var/tmp/time
ONE
chmod +x "$work/one-run.sh"

# The same package's heavy steps by the standard tools; prints "wall_seconds max_rss_kib".
cat >"$work/tools-run.sh" <<'TOOLS'
#!/usr/bin/env bash
set -euo pipefail
b=$1 package=$2
"$b/tools/vendor-sim/vendor-sim" --package "$package" --port-file /var/tmp/port >/dev/null 2>&1 &
for _ in $(seq 200); do [ -s /var/tmp/port ] && break; sleep 0.05; done
mkdir -p /var/tmp/unpacked
/usr/bin/time -f "%e %M" -o /var/tmp/time sh -c '
  url=$(curl -sS --fail https://api.tovi.example/api/updates/bench/0.0.0 |
        grep -o "\"downloadUrl\":\"[^\"]*\"" | cut -d\" -f4)
  curl -sS --fail --http1.1 -o /var/tmp/package.zip "$url"
  openssl dgst -sha256 /var/tmp/package.zip >/dev/null
  bsdtar -xf /var/tmp/package.zip -C /var/tmp/unpacked'
cat /var/tmp/time
TOOLS
chmod +x "$work/tools-run.sh"

median() { sort -n | awk '{ a[NR] = $1 } END { m = (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2; print m }'; }

printf '%-10s %5s %14s %14s %14s %16s %14s %22s\n' package runs "wall median" "wall min" \
  "overhead med" "peak RSS median" "tools median" "overhead/tools min/med"
for size in "${sizes[@]}"; do
  package="$work/package-$size.zip"
  read -r -a seal <<<"${TOVI_SEAL:?the sealing identity: CERT KEY TEAMID}"
  "$repo/bench/padded_package.sh" "$b" "$package" "$size" "${seal[@]}"
  : >"$work/results"
  : >"$work/tools"
  for run in $(seq "$runs"); do
    # Alternate which goes first, so that neither always finds the machine warmer.
    for side in one-run tools-run; do
      [ $((run % 2)) -eq 0 ] && side=$([ "$side" = one-run ] && echo tools-run || echo one-run)
      out="$work/results"
      [ "$side" = tools-run ] && out="$work/tools"
      "$repo/scripts/sandbox" --bind "$work" --ca "$b/vendor-keys/dev_ca.pem" \
        --pkexec "$b/tools/sandbox/tovi-sandbox-pkexec" -- "$work/$side.sh" "$b" "$package" \
        >>"$out"
    done
  done
  wall_med=$(cut -d' ' -f1 "$work/results" | median)
  wall_min=$(cut -d' ' -f1 "$work/results" | sort -n | head -1)
  rss_med=$(cut -d' ' -f2 "$work/results" | median)
  tools_med=$(cut -d' ' -f1 "$work/tools" | median)
  ratios=$(paste -d' ' <(cut -d' ' -f1 "$work/results") <(cut -d' ' -f1 "$work/tools") |
           awk -v p="$pacing" '{ print ($1 - p) / $2 }')
  printf '%-10s %5s %13.2fs %13.2fs %13.2fs %13.1f MiB %13.2fs %11.2f %10.2f\n' "${size} MiB" \
    "$runs" "$wall_med" "$wall_min" "$(awk -v w="$wall_med" -v p="$pacing" 'BEGIN { print w - p }')" \
    "$(awk -v r="$rss_med" 'BEGIN { print r / 1024 }')" "$tools_med" \
    "$(echo "$ratios" | sort -n | head -1)" "$(echo "$ratios" | median)"
done
