#!/usr/bin/env bash
# A tree under the host's /tmp, shown inside the sandbox: what the command writes there stays in
# the sandbox, as everywhere else in "/" (a checkout under /tmp must not take a test's writes).
set -euo pipefail
sandbox=$1
[ "$(id -u)" -eq 0 ] || { echo "SKIPPED: the sandbox needs root"; exit 77; }
tree=$(mktemp -d /tmp/tovi-sandbox-tree.XXXXXX)
trap 'rm -rf "$tree"' EXIT
echo host >"$tree/file"
inside=$("$sandbox" --bind "$tree" -- sh -c "cat '$tree/file'; echo sandbox >'$tree/file'; touch '$tree/new'")
[ "$inside" = host ] || { echo "the tree's file inside: '$inside', not 'host'" >&2; exit 1; }
[ "$(cat "$tree/file")" = host ] || { echo "the sandbox's write reached the host's tree" >&2; exit 1; }
[ ! -e "$tree/new" ] || { echo "a file made in the sandbox is in the host's tree" >&2; exit 1; }
