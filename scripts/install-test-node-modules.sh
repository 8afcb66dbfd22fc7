#!/usr/bin/env bash
# Installs the npm packages the peer tests use into a cache folder outside the checkout,
# and prints that folder's node_modules path. Idempotent. The packages: the `ws`
# WebSocket library (http peer tests) and the noble curves, ciphers and hashes (the relay
# channel's interop test speaks the channel from JavaScript with them), and the sign-in
# service's own client library `@supabase/auth-js` (the hosted client's check runs its
# refresh, magic-link verify and sign-out against the hosted service's stand-in).
set -euo pipefail
prefix="${VARNEL_NPM_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/varnel-npm}"
if [ ! -d "$prefix/node_modules/ws" ] || [ ! -d "$prefix/node_modules/@noble/ciphers" ] ||
   [ ! -d "$prefix/node_modules/@noble/curves" ] || [ ! -d "$prefix/node_modules/@noble/hashes" ] ||
   [ ! -d "$prefix/node_modules/@supabase/auth-js" ]; then
  mkdir -p "$prefix"
  npm install --silent --no-audit --no-fund --prefix "$prefix" \
    ws@8 @noble/curves@2 @noble/ciphers@2 @noble/hashes@2 @supabase/auth-js@2 >&2
fi
echo "$prefix/node_modules"
