#!/usr/bin/env bash
# Builds every benchmark (in build-bench/, or $BUILD_DIR) and runs each one; every benchmark
# prints its figure beside the baseline measured in the same run.
set -euo pipefail
cd "$(dirname "$0")/.."
export BUILD_DIR=${BUILD_DIR:-build-bench}
BUILD_TYPE=${BUILD_TYPE:-Release} scripts/build.sh -DOMBRIK_BENCH=ON
status=0
for program in "$BUILD_DIR"/bench-bin/*; do
  [ -x "$program" ] || continue
  echo "== $(basename "$program")"
  "$program" "$@" || status=1
done
echo "== cachedfilesrc read rate"
bench/cachedfilesrc-read.sh "$BUILD_DIR/bin/ombrik-launch" || status=1
echo "== H264Processor frame rate"
bench/h264processor_fps.py "$BUILD_DIR/bin/ombrik-launch" || status=1
echo "== offline conversion"
bench/offline-conversion.sh "$BUILD_DIR/bin/ombrik-convert" || status=1
echo "== hostile peer soak: memory and threads"
bench/hostile_peer_soak.py "$BUILD_DIR/bin/MyrtaskServerUI" || status=1
echo "== fuzzed load: threads before and after"
bench/fuzzed_load_threads.py "$BUILD_DIR/bin/MyrtaskServerUI" || status=1
echo "== start-up time"
bench/startup-time.sh "$BUILD_DIR/bin/MyrtaskServerUI" || status=1
exit $status
