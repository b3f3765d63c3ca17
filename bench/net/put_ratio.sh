#!/usr/bin/env bash
# Puts a 20 MB file through `cardsim ipx-hub` from `cardsim net-client` to `cardsim net-server`, beside a bare
# UDP request-reply loop through a bare relay with as many round trips of full-size requests and short
# replies, and prints the ratio; then counts how often an idle server and hub wake in 5 seconds.
# Usage: bench/net/put_ratio.sh [CARDSIM] [MEGABYTES]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cardsim=${1:-build/release/tools/cardsim/cardsim}
megabytes=${2:-20}
work=$(mktemp -d)
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"' EXIT
mkdir "$work/share" "$work/local"
head -c "${megabytes}M" /dev/urandom >"$work/local/BIG.BIN"
g++ -O2 -std=c++20 -pthread -o "$work/bare_relay" "$here/bare_relay.cpp"

now() { date +%s%N; }
wait_for() { for _ in $(seq 100); do grep -q "$1" "$2" 2>/dev/null && return 0; sleep 0.05; done; return 1; }

"$cardsim" ipx-hub --port 0 --seconds 600 >"$work/hub.out" &
pids+=($!)
wait_for "UDP port" "$work/hub.out"
port=$(grep -o 'port [0-9]*' "$work/hub.out" | awk '{print $2}')
"$cardsim" net-server --share "$work/share" --port "$port" --seconds 600 >"$work/server.out" &
pids+=($!)
wait_for "shares" "$work/server.out"
address=$(grep -o 'at [0-9a-f:]*' "$work/server.out" | awk '{print $2}')
t0=$(now)
"$cardsim" net-client --server "$address" --local "$work/local" --port "$port" put BIG.BIN BIG.BIN >/dev/null
t1=$(now)
cmp -s "$work/local/BIG.BIN" "$work/share/BIG.BIN" || { echo "the file put differs" >&2; exit 1; }
put_ns=$((t1 - t0))

# One full-size request (576 bytes, header included) and one short reply per 512 bytes of data.
trips=$(( megabytes * 1024 * 1024 / 512 ))
bare_ns=$("$work/bare_relay" "$trips" 576 64)
echo "put of $megabytes MB through the hub: $((put_ns / 1000000)) ms"
echo "bare relay, $trips round trips: $((bare_ns / 1000000)) ms"
awk -v a="$put_ns" -v b="$bare_ns" 'BEGIN { printf "ratio: %.2f\n", a / b }'

# Idle: the voluntary context switches of each process over 5 seconds.
switches() { awk '/voluntary_ctxt_switches/ && !/non/ {print $2}' "/proc/$1/status"; }
hub_pid=${pids[0]} server_pid=${pids[1]}
h0=$(switches "$hub_pid") s0=$(switches "$server_pid")
sleep 5
h1=$(switches "$hub_pid") s1=$(switches "$server_pid")
echo "idle wakes a second: hub $(( (h1 - h0) / 5 )), server $(( (s1 - s0) / 5 ))"
