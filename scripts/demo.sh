#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole system on this machine:
# a local OpenID Connect provider (the test one: any user name signs in), a
# small application that shows what it receives, and the launcher, which
# provisions oauth2-proxy and starts it and the gateway on port 8080.
# Open http://localhost:8080/ in a browser; Ctrl+C stops everything.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
bash scripts/setup.sh
BUILD="$ROOT/build/release"
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANE_TESTS=OFF >/dev/null
cmake --build "$BUILD"

DEMO="$ROOT/build/demo"
mkdir -p "$DEMO"
OIDC_PORT="${DEMO_OIDC_PORT:-5556}"
APP_PORT="${DEMO_APP_PORT:-8081}"
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; }
trap cleanup EXIT

"$ROOT/.tools/bin/corvane-test-oidc" -addr "127.0.0.1:$OIDC_PORT" \
  -client-id corvane-demo -client-secret corvane-demo-secret > "$DEMO/oidc.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do grep -q '^issuer ' "$DEMO/oidc.log" && break; sleep 0.1; done
ISSUER="$(sed -n 's/^issuer //p' "$DEMO/oidc.log" | head -1)"
[ -n "$ISSUER" ] || { echo "the demo identity provider did not start:"; cat "$DEMO/oidc.log"; exit 1; }

python3 "$ROOT/examples/echo_app.py" "$APP_PORT" &
pids+=($!)

if [ ! -f "$DEMO/config.toml" ]; then
  cat > "$DEMO/config.toml" <<TOML
SITE_URL = "http://localhost"
SITE_PORT = 8080
APP_UPSTREAM = "http://127.0.0.1:$APP_PORT"
IDP_LIST = ["demo"]
IDP_DEMO_KIND = "oidc"
IDP_DEMO_DISPLAY_NAME = "Demo provider"
IDP_DEMO_CLIENT_ID = "corvane-demo"
IDP_DEMO_CLIENT_SECRET = "corvane-demo-secret"
IDP_DEMO_OIDC_ISSUER_URL = "$ISSUER"
TOML
fi
echo "Open http://localhost:8080/ (the demo provider signs in any user name you type)."
"$BUILD/corvane" --config "$DEMO/config.toml"
