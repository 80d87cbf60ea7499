#!/usr/bin/env bash
# Makes a small upgrade package that fits the example node (model ZR-4000, controller type 13,
# firmware tag 1). Usage: examples/make-package.sh OUTPUT [VERSION] [SIGNING_KEY]
#   VXPKG  the vxpkg program (default: build/native/bin/vxpkg beside this checkout)
# With SIGNING_KEY (a private key from `vxpkg keygen`) the manifest is signed; the matching public
# key goes into the node's NodeSettings.xml as <TrustedKey>.
set -euo pipefail

out=${1:?usage: $0 OUTPUT [VERSION] [SIGNING_KEY]}
version=${2:-2.0.0.0}
key=${3:-}
root=$(cd "$(dirname "$0")/.." && pwd)
vxpkg=${VXPKG:-$root/build/native/bin/vxpkg}

payload=$(mktemp -d)
trap 'rm -rf "$payload"' EXIT
mkdir -p "$payload/bin" "$payload/etc"
printf '#!/bin/sh\necho "example firmware %s"\n' "$version" > "$payload/bin/firmware"
chmod 755 "$payload/bin/firmware"
printf 'version=%s\n' "$version" > "$payload/etc/firmware.conf"

args=(create "$payload" -o "$out" --version "$version" --name example --model ZR-4000 --controller 13 --tag 1)
if [ -n "$key" ]; then
  args+=(--sign "$key")
fi
"$vxpkg" "${args[@]}"
