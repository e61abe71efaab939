#!/usr/bin/env bash
# Runs every test: installs what is missing, builds with AddressSanitizer and
# UndefinedBehaviorSanitizer, runs the unit tests, then the end-to-end tests.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
bash scripts/setup.sh
BUILD="${CORVANE_BUILD_DIR:-$ROOT/build/asan}"
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCORVANE_SANITIZE=ON -DCORVANE_WERROR=ON >/dev/null
cmake --build "$BUILD"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
"$BUILD/corvane_unit_tests"
export CORVANE_BIN="$BUILD/corvane"
export CORVANE_TOOLS_DIR="${CORVANE_TOOLS_DIR:-$ROOT/.tools}"
python3 -m pytest tests/e2e -q -p no:cacheprovider "$@"
