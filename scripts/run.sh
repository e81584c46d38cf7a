#!/usr/bin/env bash
# Installs what is missing, builds the tool into build/ and runs it with the
# arguments given here (none: it watches build/test). The build's output is
# shown only when the build fails.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh run
echo "Building flipwatch in build/ (the first build takes about half a minute)..." >&2
log=$(mktemp)
if ! { cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF &&
  cmake --build build -j"$(nproc)" --target flipwatch; } >"$log" 2>&1; then
  cat "$log" >&2
  rm -f "$log"
  echo "The build failed; its output is above." >&2
  exit 1
fi
rm -f "$log"
exec build/flipwatch "$@"
