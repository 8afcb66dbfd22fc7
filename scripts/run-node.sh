#!/usr/bin/env bash
# Builds and starts the node on this machine: installs what is missing, builds the
# default preset's programs (varnel-node and the helpers it starts, varnel-net and
# varnel-screen, which it finds in the build folder), starts `varnel-node run` with the
# given options (default: --port auto) and prints where it listens and a pairing code.
# Ctrl+C stops the node.
# Usage: scripts/run-node.sh [run options...]   e.g. scripts/run-node.sh --web ~/varnel-web
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
export CCACHE_BASEDIR="$PWD"
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target varnel-node varnel-net varnel-screen

node=build/default/node/main/varnel-node
args=("$@")
if [ ${#args[@]} -eq 0 ]; then args=(--port auto); fi
log=$(mktemp)
trap 'rm -f "$log"' EXIT
"$node" run "${args[@]}" 2> >(tee "$log" >&2) &
pid=$!
trap 'kill -TERM $pid 2>/dev/null; wait $pid; rm -f "$log"; exit 0' INT TERM

for _ in $(seq 1 200); do
  grep -q "에서 듣고 있어요" "$log" && break
  kill -0 $pid 2>/dev/null || { wait $pid; exit $?; }
  sleep 0.05
done
port=$(grep -m 1 -o '127\.0\.0\.1:[0-9]*에서' "$log" | grep -o ':[0-9]*' | tr -d :)
if [ -n "$port" ] && ! grep -q "이 코드를 입력하세요" "$log"; then
  # Devices are paired already: ask the running node for a fresh code.
  "$node" pair --port "$port" || true
fi
wait $pid
