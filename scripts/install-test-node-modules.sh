#!/usr/bin/env bash
# Installs the npm packages the peer tests use (the `ws` WebSocket library) into a cache
# folder outside the checkout, and prints that folder's node_modules path. Idempotent.
set -euo pipefail
prefix="${VARNEL_NPM_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/varnel-npm}"
if [ ! -d "$prefix/node_modules/ws" ]; then
  mkdir -p "$prefix"
  npm install --silent --no-audit --no-fund --prefix "$prefix" ws@8 >&2
fi
echo "$prefix/node_modules"
