#!/bin/bash
# The node's file routes beside plain tools doing the same work in the same run:
#   - reading a file of SIZE_MB over loopback in 8 MiB ranged requests (the most one request
#     answers) beside `curl` reading the same file whole from `python3 -m http.server`;
#   - the node's resident memory before and during ten parallel readers;
#   - uploading the file in 8 MiB pieces (PUT /api/files/attachments) beside `dd` writing the
#     same bytes in 8 MiB blocks to the same disk.
# Each side runs ROUNDS times, taken in turn; the median of each is printed with the ratio.
#
#   bench/file_transfer_bench.sh [build-dir] [size-mb] [rounds]     # defaults: build/default 1024 3
set -euo pipefail
BUILD=${1:-build/default}
SIZE_MB=${2:-1024}
ROUNDS=${3:-3}
NODE=$(realpath "$BUILD/node/main/varnel-node")
WORK=$(mktemp -d /var/tmp/varnel-transfer-XXXXXX)
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT
mkdir -p "$WORK/home" "$WORK/data" "$WORK/state" "$WORK/root" "$WORK/proj" "$WORK/pieces"
SESSION=0f3c2a1b-1111-4222-8333-944455556666
echo "{\"version\":2,\"workspaces\":[{\"id\":\"$SESSION\",\"name\":\"proj\",\"folderPath\":\"$WORK/proj\",\"sessionID\":\"$SESSION\"}]}" \
  > "$WORK/data/workspaces.json"
PORT=$(python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])')
HOME=$WORK/home VARNEL_NODE_DIR=$WORK/data VARNEL_NODE_STATE_DIR=$WORK/state PATH=/usr/bin:/bin \
  "$NODE" run --port "$PORT" --root "$WORK/root" > "$WORK/node.out" 2>&1 &
NODE_PID=$!
PIDS+=("$NODE_PID")
for _ in $(seq 100); do grep -q '입력하세요' "$WORK/node.out" 2>/dev/null && break; sleep 0.1; done
CODE=$(grep -o '입력하세요: [0-9]*' "$WORK/node.out" | grep -o '[0-9]*$')
TOKEN=$(curl -s -X POST "http://127.0.0.1:$PORT/api/pair" -d "{\"code\":\"$CODE\"}" |
  python3 -c 'import json,sys;print(json.load(sys.stdin)["token"])')
AUTH="Authorization: Bearer $TOKEN"

FILE=$WORK/root/big.bin
head -c $((SIZE_MB << 20)) /dev/urandom > "$FILE"
PIECES=$(( (SIZE_MB + 7) / 8 ))
split -b 8M -d -a 4 "$FILE" "$WORK/pieces/p"
(cd "$WORK/root" && exec python3 -m http.server --bind 127.0.0.1 0 > "$WORK/static.out" 2>&1) &
PIDS+=("$!")
for _ in $(seq 100); do grep -q 'port' "$WORK/static.out" 2>/dev/null && break; sleep 0.1; done
STATIC_PORT=$(grep -o 'port [0-9]*' "$WORK/static.out" | grep -o '[0-9]*')

# One curl process for all the node's ranged requests, so process starts are not counted.
RANGES=$WORK/ranges.conf
: > "$RANGES"
for i in $(seq 0 $((PIECES - 1))); do
  echo "url = \"http://127.0.0.1:$PORT/api/files/content?path=$FILE&offset=$((i << 23))&length=8388608\"" >> "$RANGES"
  echo "output = /dev/null" >> "$RANGES"
done
UPLOADS=$WORK/uploads.conf

now() { date +%s.%N; }
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
rss() { awk '/VmRSS/ {print $2}' "/proc/$NODE_PID/status"; }

NODE_READ=(); STATIC_READ=(); NODE_UP=(); DD_UP=()
node_read() {
  t0=$(now); curl -s -H "$AUTH" -K "$RANGES"; t1=$(now)
  NODE_READ+=("$(echo "$SIZE_MB / ($t1 - $t0)" | bc -l)")
}
static_read() {
  t0=$(now); curl -s -o /dev/null "http://127.0.0.1:$STATIC_PORT/big.bin"; t1=$(now)
  STATIC_READ+=("$(echo "$SIZE_MB / ($t1 - $t0)" | bc -l)")
}
for round in $(seq "$ROUNDS"); do
  # Both readers start from the same state: the last round's writes on the disk (not still
  # being written back beside the first reader), the file in the page cache, and each side
  # first in every other round.
  sync
  cat "$FILE" > /dev/null
  if [ $((round % 2)) = 1 ]; then node_read; static_read; else static_read; node_read; fi

  ID=$(curl -s -H "$AUTH" -X POST \
    "http://127.0.0.1:$PORT/api/files/attachments?session=$SESSION&name=up.bin&size=$((SIZE_MB << 20))" |
    python3 -c 'import json,sys;print(json.load(sys.stdin)["id"])')
  : > "$UPLOADS"
  i=0
  for piece in "$WORK"/pieces/p*; do
    echo "url = \"http://127.0.0.1:$PORT/api/files/attachments?upload=$ID&offset=$((i << 23))\"" >> "$UPLOADS"
    echo "upload-file = \"$piece\"" >> "$UPLOADS"
    echo "output = /dev/null" >> "$UPLOADS"
    i=$((i + 1))
  done
  t0=$(now); curl -s -H "$AUTH" -K "$UPLOADS"; t1=$(now)
  NODE_UP+=("$(echo "$SIZE_MB / ($t1 - $t0)" | bc -l)")
  t0=$(now); dd if="$FILE" of="$WORK/proj/dd.bin" bs=8M status=none; t1=$(now)
  DD_UP+=("$(echo "$SIZE_MB / ($t1 - $t0)" | bc -l)")
  rm -f "$WORK/proj/dd.bin" "$WORK"/proj/.varnel/attachments/up*.bin
done

BEFORE=$(rss)
PEAK=$BEFORE
READERS=()
for _ in $(seq 10); do
  curl -s -H "$AUTH" -K "$RANGES" &
  READERS+=("$!")
done
running() { for pid in "${READERS[@]}"; do kill -0 "$pid" 2>/dev/null && return 0; done; return 1; }
while running; do
  now_rss=$(rss); [ "$now_rss" -gt "$PEAK" ] && PEAK=$now_rss
  sleep 0.05
done

nr=$(printf '%s\n' "${NODE_READ[@]}" | median); sr=$(printf '%s\n' "${STATIC_READ[@]}" | median)
nu=$(printf '%s\n' "${NODE_UP[@]}" | median); du=$(printf '%s\n' "${DD_UP[@]}" | median)
printf 'read %d MiB:   node %.0f MiB/s (8 MiB ranges), python http.server + curl %.0f MiB/s, ratio %.2f\n' \
  "$SIZE_MB" "$nr" "$sr" "$(echo "$nr / $sr" | bc -l)"
printf 'upload %d MiB: node %.0f MiB/s (8 MiB pieces), dd %.0f MiB/s, ratio %.2f\n' \
  "$SIZE_MB" "$nu" "$du" "$(echo "$nu / $du" | bc -l)"
printf 'node RSS: %d KiB before, %d KiB peak during ten parallel readers (+%d KiB); load %s\n' \
  "$BEFORE" "$PEAK" "$((PEAK - BEFORE))" "$(cut -d' ' -f1 /proc/loadavg)"
