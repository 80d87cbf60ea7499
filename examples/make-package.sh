#!/usr/bin/env bash
# Makes a small upgrade package that fits the example node (model ZR-4000, controller type 13,
# firmware tag 1).
# Usage: examples/make-package.sh [HEALTH OPTIONS] OUTPUT [VERSION] [SIGNING_KEY]
#   VXPKG  the vxpkg program (default: build/native/bin/vxpkg beside this checkout)
# With SIGNING_KEY (a private key from `vxpkg keygen`) the manifest is signed; the matching public
# key goes into the node's NodeSettings.xml as <TrustedKey>.
# Health options put an executable bin/health-check into the payload: the node runs it after the
# reset into the new firmware, and its exit status confirms (0) or rolls back (anything else).
#   --health-check FILE     FILE is the health check
#   --health-exit CODE      a built-in one that prints a line and exits with CODE (0..255)
#   --health-sleep SECONDS  the built-in one sleeps this long first (default 0); alone it implies
#                           --health-exit 0
set -euo pipefail

usage() {
    echo "usage: $0 [--health-check FILE | --health-exit CODE] [--health-sleep SECONDS] OUTPUT [VERSION] [SIGNING_KEY]" >&2
    exit 2
}

healthFile=""
healthExit=""
healthSleep=""
while [ $# -gt 0 ]; do
    case "$1" in
        --health-check)
            [ $# -ge 2 ] || usage
            healthFile=$2
            [ -f "$healthFile" ] || { echo "$0: no such health check: $healthFile" >&2; exit 2; }
            shift 2
            ;;
        --health-exit)
            [ $# -ge 2 ] && [[ $2 =~ ^[0-9]+$ ]] && [ "$2" -le 255 ] || usage
            healthExit=$2
            shift 2
            ;;
        --health-sleep)
            [ $# -ge 2 ] && [[ $2 =~ ^[0-9]+([.][0-9]+)?$ ]] || usage
            healthSleep=$2
            shift 2
            ;;
        --)
            shift
            break
            ;;
        -*)
            usage
            ;;
        *)
            break
            ;;
    esac
done
if [ -n "$healthFile" ] && { [ -n "$healthExit" ] || [ -n "$healthSleep" ]; }; then
    echo "$0: --health-check takes a file of its own; --health-exit and --health-sleep make the built-in one" >&2
    exit 2
fi

out=${1:-}
[ -n "$out" ] || usage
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

if [ -n "$healthFile" ]; then
    cp "$healthFile" "$payload/bin/health-check"
elif [ -n "$healthExit$healthSleep" ]; then
    {
        echo '#!/bin/sh'
        [ -n "$healthSleep" ] && [ "$healthSleep" != 0 ] && echo "sleep $healthSleep"
        echo "echo \"health check of firmware $version: exit ${healthExit:-0}\""
        echo "exit ${healthExit:-0}"
    } > "$payload/bin/health-check"
fi
[ -f "$payload/bin/health-check" ] && chmod 755 "$payload/bin/health-check"

args=(create "$payload" -o "$out" --version "$version" --name example --model ZR-4000 --controller 13 --tag 1)
if [ -n "$key" ]; then
    args+=(--sign "$key")
fi
"$vxpkg" "${args[@]}"
