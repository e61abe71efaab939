#!/usr/bin/env bash
# Installs everything the build and the tests need. Safe to run again: each
# step checks whether its result is already there.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
TOOLS="${CORVANE_TOOLS_DIR:-$ROOT/.tools}"
OAUTH2_PROXY_TAG="${OAUTH2_PROXY_TAG:-v7.15.3}"
MOCKOIDC_VERSION="v0.0.0-20240214162133-caebfff84d25"

SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi

APT_PACKAGES=(
  build-essential cmake ninja-build pkg-config
  libssl-dev libnghttp2-dev libboost1.81-dev libcurl4-openssl-dev
  nlohmann-json3-dev libtomlplusplus-dev libpcre2-dev libarchive-dev
  libgtest-dev googletest
  curl nghttp2-client chromium clang-format
)
missing=()
for p in "${APT_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "[setup] installing Debian packages: ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Python test packages.
PY="${PYTHON:-python3}"
if ! "$PY" -c "import pytest, h2, websockets, grpc, trustme, playwright" 2>/dev/null; then
  echo "[setup] installing Python test packages"
  "$PY" -m pip install -q -r "$ROOT/tests/e2e/requirements.txt"
fi

# Go-built peers: oauth2-proxy and a small OpenID Connect provider.
mkdir -p "$TOOLS/bin"
export GOBIN="$TOOLS/bin" GOFLAGS="${GOFLAGS:-} -mod=mod"
if [ ! -x "$TOOLS/bin/oauth2-proxy" ] || ! "$TOOLS/bin/oauth2-proxy" --version 2>&1 | grep -q "$OAUTH2_PROXY_TAG"; then
  echo "[setup] building oauth2-proxy $OAUTH2_PROXY_TAG"
  # The release builds stamp their version; without it "--version" reports
  # "undefined" and the launcher's version probe finds nothing.
  go install -ldflags "-X github.com/oauth2-proxy/oauth2-proxy/v7/pkg/version.VERSION=$OAUTH2_PROXY_TAG" \
    "github.com/oauth2-proxy/oauth2-proxy/v7@$OAUTH2_PROXY_TAG"
fi
# Rebuilt every time: the Go build cache makes an unchanged provider cheap.
(cd "$ROOT/tests/e2e/oidc" && go build -o "$TOOLS/bin/corvane-test-oidc" .)

# Seed the launcher's per-user oauth2-proxy cache with the binary built above,
# under the default version tag, so that the launcher restores it without
# reaching the release feed (machines without internet access, CI).
case "$(uname -m)" in
  x86_64|amd64) ARCH=amd64 ;; aarch64|arm64) ARCH=arm64 ;; armv7l) ARCH=arm ;; *) ARCH="" ;;
esac
CACHED="${XDG_CACHE_HOME:-$HOME/.cache}/corvane-emulator/oauth2-proxy/linux-$ARCH/v7.15.3/oauth2-proxy"
if [ -n "$ARCH" ] && [ "$OAUTH2_PROXY_TAG" = v7.15.3 ] && ! cmp -s "$TOOLS/bin/oauth2-proxy" "$CACHED"; then
  echo "[setup] seeding the launcher cache: $CACHED"
  mkdir -p "$(dirname "$CACHED")"
  cp "$TOOLS/bin/oauth2-proxy" "$CACHED"
fi
echo "[setup] done"
