#!/usr/bin/env bash
# Read rate of "cachedfilesrc" beside the installed "filesrc": both read the same 1 GiB file
# into a fakesink through ombrik-launch, from the page cache (one warm-up read first), in the
# same run; the best of three alternating reads each, since the machine may be shared.
# Usage: bench/cachedfilesrc-read.sh [ombrik-launch]   (default: the Release build in build-bench/)
set -euo pipefail
cd "$(dirname "$0")/.."
launch=${1:-}
if [ -z "$launch" ]; then
  export BUILD_DIR=${BUILD_DIR:-build-bench}
  BUILD_TYPE=${BUILD_TYPE:-Release} BUILD_TARGETS=ombrik-launch scripts/build.sh -DOMBRIK_BENCH=ON >/dev/null
  launch="$BUILD_DIR/bin/ombrik-launch"
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
file="$work/data.bin"
head -c 1073741824 /dev/urandom > "$file"
size=$(stat -c %s "$file")

now_ns() { date +%s%N; }
# Milliseconds for one read of the file by the source element.
read_ms() {
  local start; start=$(now_ns)
  "$launch" "$1" location="$file" ! fakesink sync=false >/dev/null
  echo $(( ($(now_ns) - start) / 1000000 ))
}

read_ms filesrc >/dev/null
cached=""
plain=""
for _ in 1 2 3; do
  c=$(read_ms cachedfilesrc); [ -z "$cached" ] || [ "$c" -lt "$cached" ] && cached=$c
  p=$(read_ms filesrc); [ -z "$plain" ] || [ "$p" -lt "$plain" ] && plain=$p
done
rate() { awk -v b="$size" -v ms="$1" 'BEGIN { printf "%.0f", b / 1048576 / (ms / 1000) }'; }
printf '%-40s %8s MiB/s (%s ms)\n' "cachedfilesrc ! fakesink, 1 GiB" "$(rate "$cached")" "$cached"
printf '%-40s %8s MiB/s (%s ms)\n' "baseline: filesrc ! fakesink, 1 GiB" "$(rate "$plain")" "$plain"
awk -v a="$cached" -v b="$plain" 'BEGIN { printf "%-40s %8.2f\n", "ratio (cachedfilesrc / filesrc rate)", b / a }'
