#!/usr/bin/env bash
# Reads a 200 MB ISO image (made with genisoimage) through `cardsim cdrom --read`, in window and in port mode,
# beside `dd bs=2048` of the same blocks, and prints the time ratios and the peak memory of each read.
# Usage: bench/cdrom/read_ratio.sh [CARDSIM] [MEGABYTES]
set -euo pipefail
cardsim=${1:-build/release/tools/cardsim/cardsim}
megabytes=${2:-200}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/content"
head -c "${megabytes}M" /dev/urandom >"$work/content/data.bin"
genisoimage -quiet -o "$work/disc.iso" "$work/content"
rm -rf "$work/content"
blocks=$(( $(stat -c %s "$work/disc.iso") / 2048 ))
cat "$work/disc.iso" >/dev/null  # the image in the page cache for every run alike

now() { date +%s%N; }
t0=$(now)
dd if="$work/disc.iso" of="$work/dd.out" bs=2048 count="$blocks" status=none
t1=$(now)
dd_ns=$((t1 - t0))

read_with() {  # mode flag...; prints "nanoseconds peak-kilobytes"
    local start end peak
    start=$(now)
    /usr/bin/time -f %M -o "$work/peak" "$cardsim" cdrom "$work/disc.iso" --read 0 --count "$blocks" \
        --out "$work/read.out" "$@" >/dev/null
    end=$(now)
    peak=$(cat "$work/peak")
    cmp -s "$work/read.out" "$work/dd.out" || { echo "the blocks read differ from the image" >&2; exit 1; }
    echo "$((end - start)) $peak"
}
read -r window_ns window_kb < <(read_with)
read -r port_ns port_kb < <(read_with --port-mode)

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
echo "blocks: $blocks; dd bs=2048: $((dd_ns / 1000000)) ms"
echo "window mode: $((window_ns / 1000000)) ms, $(ratio "$window_ns" "$dd_ns")x dd, peak $((window_kb / 1024)) MB"
echo "port mode:   $((port_ns / 1000000)) ms, $(ratio "$port_ns" "$dd_ns")x dd, peak $((port_kb / 1024)) MB"
