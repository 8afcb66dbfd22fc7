#!/bin/bash
# The node's file routes beside plain tools doing the same work in the same run:
#   - reading a file of SIZE_MB over loopback in 8 MiB ranged requests (the most one request
#     answers), and whole (a file of 64 MiB, the most a whole read answers, read as often as
#     makes SIZE_MB), beside nginx (sendfile on, a config of its own in the work folder)
#     answering the same requests for the same file: MiB/s, and the serving process's CPU
#     (user + system, from /proc) per GiB;
#   - the node's resident memory before and during ten parallel readers;
#   - uploading the file in 8 MiB pieces (PUT /api/files/attachments) beside `dd` writing the
#     same bytes in 8 MiB blocks to the same disk.
# Each side runs ROUNDS times, taken in turn; the median of each is printed with the ratio.
# Needs curl, bc, python3 (for the pairing answer) and nginx (`apt-get install nginx-light`).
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
WHOLE_MB=$(( SIZE_MB < 64 ? SIZE_MB : 64 ))
WHOLE_FILE=$WORK/root/whole.bin
head -c $((WHOLE_MB << 20)) "$FILE" > "$WHOLE_FILE"
WHOLES=$(( SIZE_MB / WHOLE_MB ))
split -b 8M -d -a 4 "$FILE" "$WORK/pieces/p"
STATIC_PORT=$(python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])')
mkdir -p "$WORK/nginx"
cat > "$WORK/nginx/nginx.conf" <<CONF
worker_processes 1;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/error.log;
events { worker_connections 256; }
http {
  access_log off;
  # One request per connection, as the node answers: the rates compare sending the file, not
  # keeping connections.
  keepalive_timeout 0;
  sendfile on;
  tcp_nopush on;
  client_body_temp_path $WORK/nginx/body;
  proxy_temp_path $WORK/nginx/proxy;
  fastcgi_temp_path $WORK/nginx/fastcgi;
  uwsgi_temp_path $WORK/nginx/uwsgi;
  scgi_temp_path $WORK/nginx/scgi;
  types { application/octet-stream bin; }
  server {
    listen 127.0.0.1:$STATIC_PORT;
    root $WORK/root;
  }
}
CONF
# Its worker may run as another user: the file must be readable to it.
chmod 755 "$WORK" "$WORK/root"
chmod 644 "$FILE" "$WHOLE_FILE"
nginx -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" -g 'daemon off;' 2> "$WORK/nginx/stderr" &
NGINX_PID=$!
PIDS+=("$NGINX_PID")
for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$STATIC_PORT/" && break; sleep 0.1; done

# One curl process for all the node's ranged requests, so process starts are not counted.
RANGES=$WORK/ranges.conf
STATIC_RANGES=$WORK/static-ranges.conf
: > "$RANGES"
: > "$STATIC_RANGES"
for i in $(seq 0 $((PIECES - 1))); do
  echo "url = \"http://127.0.0.1:$PORT/api/files/content?path=$FILE&offset=$((i << 23))&length=8388608\"" >> "$RANGES"
  echo "output = /dev/null" >> "$RANGES"
  echo "url = \"http://127.0.0.1:$STATIC_PORT/big.bin\"" >> "$STATIC_RANGES"
  echo "range = $((i << 23))-$(( ((i + 1) << 23) - 1 ))" >> "$STATIC_RANGES"
  echo "output = /dev/null" >> "$STATIC_RANGES"
done
WHOLE=$WORK/whole.conf
STATIC_WHOLE=$WORK/static-whole.conf
: > "$WHOLE"
: > "$STATIC_WHOLE"
for i in $(seq "$WHOLES"); do
  printf 'url = "http://127.0.0.1:%s/api/files/content?path=%s"\noutput = /dev/null\n' "$PORT" "$WHOLE_FILE" >> "$WHOLE"
  printf 'url = "http://127.0.0.1:%s/whole.bin"\noutput = /dev/null\n' "$STATIC_PORT" >> "$STATIC_WHOLE"
done
UPLOADS=$WORK/uploads.conf

now() { date +%s.%N; }
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
rss() { awk '/VmRSS/ {print $2}' "/proc/$NODE_PID/status"; }

# CPU seconds (user + system) of a process and its children still running, from /proc.
cpu() {
  local total=0 pid
  for pid in "$@" $(cat /proc/"$1"/task/*/children 2>/dev/null); do
    [ -r "/proc/$pid/stat" ] || continue
    total=$((total + $(sed 's/.*) //' "/proc/$pid/stat" | awk '{print $12 + $13}')))
  done
  echo "scale=3; $total / $(getconf CLK_TCK)" | bc -l
}

NODE_RANGED=(); NGINX_RANGED=(); NODE_WHOLE=(); NGINX_WHOLE=()
NODE_RANGED_CPU=(); NGINX_RANGED_CPU=(); NODE_WHOLE_CPU=(); NGINX_WHOLE_CPU=()
NODE_UP=(); DD_UP=()
# One timed read: `side` names the arrays, `pid` the serving process, the rest the curl call.
timed() {
  local side=$1 pid=$2
  shift 2
  local c0 c1 t0 t1
  c0=$(cpu "$pid"); t0=$(now)
  curl -s "$@"
  t1=$(now); c1=$(cpu "$pid")
  eval "$side+=(\"\$(echo \"$SIZE_MB / ($t1 - $t0)\" | bc -l)\")"
  eval "${side}_CPU+=(\"\$(echo \"($c1 - $c0) * 1024 / $SIZE_MB\" | bc -l)\")"
  printf '%s: %.0f MiB/s, %.2f s CPU/GiB\n' "$side" "$(echo "$SIZE_MB / ($t1 - $t0)" | bc -l)" \
    "$(echo "($c1 - $c0) * 1024 / $SIZE_MB" | bc -l)" >&2
}
node_ranged() { timed NODE_RANGED "$NODE_PID" -H "$AUTH" -K "$RANGES"; }
nginx_ranged() { timed NGINX_RANGED "$NGINX_PID" -K "$STATIC_RANGES"; }
node_whole() { timed NODE_WHOLE "$NODE_PID" -H "$AUTH" -K "$WHOLE"; }
nginx_whole() { timed NGINX_WHOLE "$NGINX_PID" -K "$STATIC_WHOLE"; }
for round in $(seq "$ROUNDS"); do
  # Both readers start from the same state: the last round's writes on the disk (not still
  # being written back beside the first reader), the file in the page cache, and each side
  # first in every other round.
  sync
  cat "$FILE" "$WHOLE_FILE" > /dev/null
  if [ $((round % 2)) = 1 ]; then
    node_ranged; nginx_ranged; node_whole; nginx_whole
  else
    nginx_ranged; node_ranged; nginx_whole; node_whole
  fi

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

m() { printf '%s\n' "$@" | median; }
report() {
  local what=$1 node=$2 nginx=$3 nodeCpu=$4 nginxCpu=$5
  printf '%s %d MiB: node %.0f MiB/s at %.2f s CPU/GiB, nginx %.0f MiB/s at %.2f s CPU/GiB: %.2fx the rate at %.2fx the CPU\n' \
    "$what" "$SIZE_MB" "$node" "$nodeCpu" "$nginx" "$nginxCpu" "$(echo "$node / $nginx" | bc -l)" \
    "$(echo "$nodeCpu / $nginxCpu" | bc -l)"
}
report "read in 8 MiB ranges" "$(m "${NODE_RANGED[@]}")" "$(m "${NGINX_RANGED[@]}")" \
  "$(m "${NODE_RANGED_CPU[@]}")" "$(m "${NGINX_RANGED_CPU[@]}")"
report "read whole ($WHOLE_MB MiB files)" "$(m "${NODE_WHOLE[@]}")" "$(m "${NGINX_WHOLE[@]}")" \
  "$(m "${NODE_WHOLE_CPU[@]}")" "$(m "${NGINX_WHOLE_CPU[@]}")"
nu=$(m "${NODE_UP[@]}"); du=$(m "${DD_UP[@]}")
printf 'upload %d MiB: node %.0f MiB/s (8 MiB pieces), dd %.0f MiB/s, ratio %.2f\n' \
  "$SIZE_MB" "$nu" "$du" "$(echo "$nu / $du" | bc -l)"
printf 'node RSS: %d KiB before, %d KiB peak during ten parallel readers (+%d KiB); load %s\n' \
  "$BEFORE" "$PEAK" "$((PEAK - BEFORE))" "$(cut -d' ' -f1 /proc/loadavg)"
