#!/usr/bin/env bash
# Stress of the media analyzer as the media-information creator runs it: three analyses at a
# time of an MKV, an MP4, an MP3 and a broken file, with second passes, cancels and releases on
# every thread, 120 s with the main loop running and 120 s after it stopped, under
# MALLOC_CHECK_=3 and with every processor kept busy by another load. It fails on an abort, an
# analyzer or pipeline left behind (GStreamer's leak tracer). Not part of the test run; the
# test run does the same for 4 s per phase.
#   bench/analyzer-stress.sh [seconds per phase] [build folder]
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_PER_PHASE=${1:-120}
BUILD_DIR=${2:-build}
BUILD_TARGETS="OmbrikTranscodingTests ombrik-launch Vorkast" BUILD_DIR="$BUILD_DIR" scripts/build.sh
load=()
for _ in $(seq "$(nproc)"); do
  nice -n 19 bash -c "while :; do :; done" &
  load+=($!)
done
trap 'kill "${load[@]}" 2>/dev/null || true' EXIT
OMBRIK_ANALYZER_STRESS_SECONDS=$SECONDS_PER_PHASE MALLOC_CHECK_=3 \
  "$BUILD_DIR/bin/OmbrikTranscodingTests" \
  --gtest_filter=MediaAnalyzerTest.ConcurrentAnalysesWithCancelsAndReleasesLeaveNoPipeline
