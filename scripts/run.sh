#!/usr/bin/env bash
# Installs what is missing, builds the tool into build/ and runs it with the
# arguments given here (none: it watches build/test).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh run
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build build -j"$(nproc)" --target flipwatch >/dev/null
exec build/flipwatch "$@"
