#!/usr/bin/env bash
# Writes the development product padded with SIZE_MIB of random bytes in the engine's folder
# (vkd/padding.bin), sealed again with the team's identity as part of the product's own release
# so that the helper installs it, and zipped at level 1 (the padding stays stored).
#
#   padded_package.sh BUILD_DIR OUT.zip SIZE_MIB CERT.pem KEY.pem TEAMID
set -euo pipefail
b=$1 out=$2 size=$3 cert=$4 key=$5 team=$6
tree=$(mktemp -d "$(dirname "$out")/padded.XXXXXX")
trap 'rm -rf "$tree"' EXIT
cp -a "$b/tools/vendor-sim/product/." "$tree/"
head -c $((size * 1024 * 1024)) /dev/urandom >"$tree/vkd/padding.bin"
# "release VERSION ID", the second line of every seal of the product
read -r _ version id < <(sed -n 2p "$tree/vkd.seal")
"$b/tools/codesign/tovi-codesign" seal --cert "$cert" --key "$key" --team "$team" \
  --release "$version" --release-id "$id" "$tree/vkd" >/dev/null
rm -f "$out"
(cd "$tree" && zip -q -r -1 "$out" .)
