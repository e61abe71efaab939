#!/usr/bin/env bash
# Installs what is missing, builds, and runs Corvane with the example configuration.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
bash scripts/setup.sh
BUILD="$ROOT/build/release"
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANE_TESTS=OFF >/dev/null
cmake --build "$BUILD"
exec "$BUILD/corvane" --run-app --config "$ROOT/examples/config.toml"
