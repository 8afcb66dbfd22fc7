#!/usr/bin/env bash
# Builds and starts the node on this machine: installs what is missing, builds the
# default preset's programs (varnel-node and the helpers it starts, varnel-net and
# varnel-screen, which it finds in the build folder), starts `varnel-node run` with the
# given options (default: --port auto) and prints where it listens and a pairing code.
# Each step is said in one line ("run-node: ..."); the node's own log lines follow.
# Ctrl+C stops the node.
# Usage: scripts/run-node.sh [run options...]   e.g. scripts/run-node.sh --web ~/varnel-web
# Environment: VARNEL_JOBS (parallel build jobs, default nproc).
set -euo pipefail
cd "$(dirname "$0")/.."

say() { printf 'run-node: %s\n' "$*" >&2; }

jobs="${VARNEL_JOBS:-$(nproc)}"
say "1/4 installing the packages that are missing (scripts/install-deps.sh)"
bash scripts/install-deps.sh
export CCACHE_BASEDIR="$PWD"
say "2/4 configuring the build (cmake --preset default, in build/default)"
cmake --preset default >/dev/null
say "3/4 building varnel-node, varnel-net and varnel-screen with ${jobs} jobs"
cmake --build --preset default -j "${jobs}" --target varnel-node varnel-net varnel-screen

node=build/default/node/main/varnel-node
args=("$@")
if [ ${#args[@]} -eq 0 ]; then args=(--port auto); fi
say "4/4 starting ${node} run ${args[*]}"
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
address=$(grep -m 1 -o '[0-9a-f.:]*:[0-9]*에서 듣고' "$log" | sed 's/에서 듣고$//' || true)
port=${address##*:}
code=$(grep -m 1 -o '이 코드를 입력하세요: [0-9]*' "$log" | grep -o '[0-9]*$' || true)
if [ -n "$port" ] && [ -z "$code" ]; then
  # Devices are paired already: ask the running node for a fresh code.
  code=$("$node" pair --port "$port" 2>/dev/null | grep -m 1 -o '짝짓기 코드: [0-9]*' | grep -o '[0-9]*$' || true)
fi
if [ -n "$address" ]; then
  say "the node is at http://${address} (pairing code: ${code:-none, see the lines above}, for 5 minutes); Ctrl+C stops it"
else
  say "the node did not say where it listens within 10 s; its lines are above"
fi
wait $pid
