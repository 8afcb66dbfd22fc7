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
# The reads go through bench/file_read_client.py (one request per connection, the same
# requests for both servers: a ranged read asks with a Range header), which keeps up with
# both servers where curl writing to /dev/null did not. The servers run on SERVER_CPUS, the
# reader on CLIENT_CPUS (by default the script's own cores, the last two for the reader);
# BUSY_LOOPS=N starts N busy shell loops on SERVER_CPUS for the whole run. BASELINE_NODE=path
# runs another build of varnel-node beside the first on the same files, in the same rounds.
# Needs curl, bc, python3 and nginx (`apt-get install nginx-light`).
#
#   bench/file_transfer_bench.sh [build-dir] [size-mb] [rounds]     # defaults: build/default 1024 5
#   BUSY_LOOPS=8 taskset -c 6-14 bench/file_transfer_bench.sh build/default 1024 7
set -euo pipefail
BUILD=${1:-build/default}
SIZE_MB=${2:-1024}
ROUNDS=${3:-5}
NODE=$(realpath "$BUILD/node/main/varnel-node")
READER=$(realpath "$(dirname "$0")/file_read_client.py")
CPUS=$(python3 -c 'import os; print(" ".join(map(str, sorted(os.sched_getaffinity(0)))))')
ncpu=$(wc -w <<< "$CPUS")
[ "$ncpu" -ge 3 ] || { echo "needs at least 3 cores (servers and the reader apart)" >&2; exit 1; }
SERVER_CPUS=${SERVER_CPUS:-$(tr ' ' '\n' <<< "$CPUS" | head -n $((ncpu - 2)) | paste -sd,)}
CLIENT_CPUS=${CLIENT_CPUS:-$(tr ' ' '\n' <<< "$CPUS" | tail -n 2 | paste -sd,)}
WORK=$(mktemp -d /var/tmp/varnel-transfer-XXXXXX)
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT
mkdir -p "$WORK/data" "$WORK/root" "$WORK/proj" "$WORK/pieces"
SESSION=0f3c2a1b-1111-4222-8333-944455556666
echo "{\"version\":2,\"workspaces\":[{\"id\":\"$SESSION\",\"name\":\"proj\",\"folderPath\":\"$WORK/proj\",\"sessionID\":\"$SESSION\"}]}" \
  > "$WORK/data/workspaces.json"
freePort() { python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])'; }
# Starts a node of `binary` with folders of its own under the work folder, pairs a device:
# sets <TAG>_PID, <TAG>_PORT and <TAG>_AUTH.
startNode() {
  local tag=$1 binary=$2 port code token
  mkdir -p "$WORK/$tag/home" "$WORK/$tag/state" "$WORK/$tag/data"
  cp "$WORK/data/workspaces.json" "$WORK/$tag/data/"
  port=$(freePort)
  HOME=$WORK/$tag/home VARNEL_NODE_DIR=$WORK/$tag/data VARNEL_NODE_STATE_DIR=$WORK/$tag/state PATH=/usr/bin:/bin \
    taskset -c "$SERVER_CPUS" "$binary" run --port "$port" --root "$WORK/root" > "$WORK/$tag/node.out" 2>&1 &
  PIDS+=("$!")
  eval "${tag}_PID=$!; ${tag}_PORT=$port"
  for _ in $(seq 100); do grep -q '입력하세요' "$WORK/$tag/node.out" 2>/dev/null && break; sleep 0.1; done
  code=$(grep -o '입력하세요: [0-9]*' "$WORK/$tag/node.out" | grep -o '[0-9]*$')
  token=$(curl -s -X POST "http://127.0.0.1:$port/api/pair" -d "{\"code\":\"$code\"}" |
    python3 -c 'import json,sys;print(json.load(sys.stdin)["token"])')
  eval "${tag}_AUTH=\"Authorization: Bearer $token\""
}
startNode NODE "$NODE"
NODE_PID=$NODE_PID PORT=$NODE_PORT AUTH=$NODE_AUTH
[ -n "${BASELINE_NODE:-}" ] && startNode BASE "$(realpath "$BASELINE_NODE")"

FILE=$WORK/root/big.bin
head -c $((SIZE_MB << 20)) /dev/urandom > "$FILE"
PIECES=$(( (SIZE_MB + 7) / 8 ))
WHOLE_MB=$(( SIZE_MB < 64 ? SIZE_MB : 64 ))
WHOLE_FILE=$WORK/root/whole.bin
head -c $((WHOLE_MB << 20)) "$FILE" > "$WHOLE_FILE"
WHOLES=$(( SIZE_MB / WHOLE_MB ))
split -b 8M -d -a 4 "$FILE" "$WORK/pieces/p"
STATIC_PORT=$(freePort)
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
taskset -c "$SERVER_CPUS" nginx -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" -g 'daemon off;' 2> "$WORK/nginx/stderr" &
NGINX_PID=$!
PIDS+=("$NGINX_PID")
for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$STATIC_PORT/" && break; sleep 0.1; done

for _ in $(seq "${BUSY_LOOPS:-0}"); do
  taskset -c "$SERVER_CPUS" bash -c 'while :; do :; done' &
  PIDS+=("$!")
done

# The reader's lists: the same ranges and whole reads for every server, the node's path in
# its query, nginx's in the URL.
RANGES=$WORK/ranges.list
STATIC_RANGES=$WORK/static-ranges.list
WHOLE=$WORK/whole.list
STATIC_WHOLE=$WORK/static-whole.list
for i in $(seq 0 $((PIECES - 1))); do
  range="bytes=$((i << 23))-$(( ((i + 1) << 23) - 1 ))"
  echo "/api/files/content?path=$FILE $range" >> "$RANGES"
  echo "/big.bin $range" >> "$STATIC_RANGES"
done
for i in $(seq "$WHOLES"); do
  echo "/api/files/content?path=$WHOLE_FILE -" >> "$WHOLE"
  echo "/whole.bin -" >> "$STATIC_WHOLE"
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

NODE_RANGED=(); NGINX_RANGED=(); NODE_WHOLE=(); NGINX_WHOLE=(); BASE_RANGED=(); BASE_WHOLE=()
NODE_RANGED_CPU=(); NGINX_RANGED_CPU=(); NODE_WHOLE_CPU=(); NGINX_WHOLE_CPU=(); BASE_RANGED_CPU=(); BASE_WHOLE_CPU=()
NODE_RANGED_LAST=(); NGINX_RANGED_LAST=(); BASE_RANGED_LAST=()
NODE_UP=(); DD_UP=()
# One timed read: `side` names the arrays, `pid` the serving process, then the port, the
# list and the reader's headers.
timed() {
  local side=$1 pid=$2 port=$3 list=$4
  shift 4
  local c0 c1 read seconds
  c0=$(cpu "$pid")
  read=$(taskset -c "$CLIENT_CPUS" python3 "$READER" "$port" "$list" "$@")
  c1=$(cpu "$pid")
  seconds=$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["seconds"])' "$read")
  eval "$side+=(\"\$(echo \"$SIZE_MB / $seconds\" | bc -l)\")"
  eval "${side}_CPU+=(\"\$(echo \"($c1 - $c0) * 1024 / $SIZE_MB\" | bc -l)\")"
  [[ $side == *RANGED ]] && eval "${side}_LAST+=(\"\$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])[\"last_byte\"] * 1e3)' \"\$read\")\")"
  printf '%s: %.0f MiB/s, %.2f s CPU/GiB\n' "$side" "$(echo "$SIZE_MB / $seconds" | bc -l)" \
    "$(echo "($c1 - $c0) * 1024 / $SIZE_MB" | bc -l)" >&2
}
node_ranged() { timed NODE_RANGED "$NODE_PID" "$PORT" "$RANGES" "$AUTH"; }
nginx_ranged() { timed NGINX_RANGED "$NGINX_PID" "$STATIC_PORT" "$STATIC_RANGES"; }
node_whole() { timed NODE_WHOLE "$NODE_PID" "$PORT" "$WHOLE" "$AUTH"; }
nginx_whole() { timed NGINX_WHOLE "$NGINX_PID" "$STATIC_PORT" "$STATIC_WHOLE"; }
base_ranged() { timed BASE_RANGED "$BASE_PID" "$BASE_PORT" "$RANGES" "$BASE_AUTH"; }
base_whole() { timed BASE_WHOLE "$BASE_PID" "$BASE_PORT" "$WHOLE" "$BASE_AUTH"; }
SIDES=(node nginx)
[ -n "${BASELINE_NODE:-}" ] && SIDES=(node nginx base)
for round in $(seq "$ROUNDS"); do
  # Both readers start from the same state: the last round's writes on the disk (not still
  # being written back beside the first reader), the file in the page cache, and each side
  # first in every other round.
  sync
  cat "$FILE" "$WHOLE_FILE" > /dev/null
  # Each side first in turn, the others after it in order.
  n=${#SIDES[@]}
  order=()
  for k in $(seq 0 $((n - 1))); do order+=("${SIDES[$(( (round + k) % n ))]}"); done
  for side in "${order[@]}"; do "${side}_ranged"; done
  for side in "${order[@]}"; do "${side}_whole"; done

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
  taskset -c "$CLIENT_CPUS" python3 "$READER" "$PORT" "$RANGES" "$AUTH" > /dev/null &
  READERS+=("$!")
done
running() { for pid in "${READERS[@]}"; do kill -0 "$pid" 2>/dev/null && return 0; done; return 1; }
while running; do
  now_rss=$(rss); [ "$now_rss" -gt "$PEAK" ] && PEAK=$now_rss
  sleep 0.05
done

m() { printf '%s\n' "$@" | median; }
# The rounds' own ratios (each side's figure over nginx's of the same round): median [lowest, highest].
spread() {
  local -n ours=$1 theirs=$2
  local i
  for i in "${!ours[@]}"; do echo "${ours[$i]} / ${theirs[$i]}" | bc -l; done |
    sort -n | awk '{a[NR]=$1} END {printf "%.2f [%.2f, %.2f]", a[int((NR+1)/2)], a[1], a[NR]}'
}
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
printf 'an 8 MiB range until its last byte (median of each round'"'"'s median): node %.2f ms, nginx %.2f ms\n' \
  "$(m "${NODE_RANGED_LAST[@]}")" "$(m "${NGINX_RANGED_LAST[@]}")"
printf 'rounds, node over nginx: ranges %s the rate at %s the CPU, %s the time to a range'"'"'s last byte; whole %s at %s\n' \
  "$(spread NODE_RANGED NGINX_RANGED)" "$(spread NODE_RANGED_CPU NGINX_RANGED_CPU)" \
  "$(spread NODE_RANGED_LAST NGINX_RANGED_LAST)" "$(spread NODE_WHOLE NGINX_WHOLE)" "$(spread NODE_WHOLE_CPU NGINX_WHOLE_CPU)"
if [ -n "${BASELINE_NODE:-}" ]; then
  report "baseline node, read in 8 MiB ranges" "$(m "${BASE_RANGED[@]}")" "$(m "${NGINX_RANGED[@]}")" \
    "$(m "${BASE_RANGED_CPU[@]}")" "$(m "${NGINX_RANGED_CPU[@]}")"
  report "baseline node, read whole ($WHOLE_MB MiB files)" "$(m "${BASE_WHOLE[@]}")" "$(m "${NGINX_WHOLE[@]}")" \
    "$(m "${BASE_WHOLE_CPU[@]}")" "$(m "${NGINX_WHOLE_CPU[@]}")"
  printf 'baseline node: an 8 MiB range until its last byte %.2f ms\n' "$(m "${BASE_RANGED_LAST[@]}")"
  printf 'rounds, baseline over nginx: ranges %s the rate at %s the CPU, %s the time to a range'"'"'s last byte; whole %s at %s\n' \
    "$(spread BASE_RANGED NGINX_RANGED)" "$(spread BASE_RANGED_CPU NGINX_RANGED_CPU)" \
    "$(spread BASE_RANGED_LAST NGINX_RANGED_LAST)" "$(spread BASE_WHOLE NGINX_WHOLE)" "$(spread BASE_WHOLE_CPU NGINX_WHOLE_CPU)"
fi
nu=$(m "${NODE_UP[@]}"); du=$(m "${DD_UP[@]}")
printf 'upload %d MiB: node %.0f MiB/s (8 MiB pieces), dd %.0f MiB/s, ratio %.2f\n' \
  "$SIZE_MB" "$nu" "$du" "$(echo "$nu / $du" | bc -l)"
printf 'node RSS: %d KiB before, %d KiB peak during ten parallel readers (+%d KiB); load %s; servers on %s, reader on %s, %s busy loops\n' \
  "$BEFORE" "$PEAK" "$((PEAK - BEFORE))" "$(cut -d' ' -f1 /proc/loadavg)" "$SERVER_CPUS" "$CLIENT_CPUS" "${BUSY_LOOPS:-0}"
