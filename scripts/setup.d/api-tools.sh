#!/usr/bin/env bash
# The test-only tools that check the node's REST API description (/openapi.json), from PyPI into a
# virtual environment of their own outside the checkout: schemathesis and openapi-spec-validator,
# pinned. Idempotent: a second run finds the pinned versions and returns at once.
set -euo pipefail

VENV="${VX_API_TOOLS_VENV:-/var/cache/vx-venv}"
PINS=(schemathesis==4.32.5 openapi-spec-validator==0.7.2)
STAMP="$VENV/.vx-pins"

if [ -f "$STAMP" ] && [ "$(cat "$STAMP")" = "${PINS[*]}" ] && [ -x "$VENV/bin/schemathesis" ]; then
  echo "api-tools: ${PINS[*]} present in $VENV"
  exit 0
fi
# Debian's interpreter (python3-venv), not whichever python3 comes first on PATH.
if [ ! -x "$VENV/bin/python" ]; then
  mkdir -p "$(dirname "$VENV")"
  /usr/bin/python3 -m venv "$VENV"
fi
"$VENV/bin/python" -m pip install --quiet --disable-pip-version-check "${PINS[@]}"
echo "${PINS[*]}" > "$STAMP"
echo "api-tools: ${PINS[*]} installed in $VENV"
