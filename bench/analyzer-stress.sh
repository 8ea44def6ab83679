#!/usr/bin/env bash
# Stress of the media analyzer as the media-information creator runs it: three analyses at a
# time of an MKV, an MP4, an MP3 and a broken file, with second passes, cancels and releases on
# every thread, 120 s with the main loop running and 120 s after it stopped, under
# MALLOC_CHECK_=3 and with every processor kept busy by another load. It fails on an abort, an
# analyzer or pipeline left behind (GStreamer's leak tracer). Then the same through the real
# server: four sessions LOAD_ITEMS a folder of 200 new files and the server stops with SIGTERM,
# 10 times, each ending with status 0. Not part of the test run, which does both in short
# forms (4 s per phase; 16 files, 2 rounds).
#   bench/analyzer-stress.sh [seconds per phase] [build folder]
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_PER_PHASE=${1:-120}
BUILD_DIR=${2:-build}
BUILD_TARGETS="OmbrikTranscodingTests OmbrikMyrtaskServerUITests MyrtaskServerUI ombrik-launch Vorkast" BUILD_DIR="$BUILD_DIR" scripts/build.sh
load=()
for _ in $(seq "$(nproc)"); do
  nice -n 19 bash -c "while :; do :; done" &
  load+=($!)
done
trap 'kill "${load[@]}" 2>/dev/null || true' EXIT
OMBRIK_ANALYZER_STRESS_SECONDS=$SECONDS_PER_PHASE MALLOC_CHECK_=3 \
  "$BUILD_DIR/bin/OmbrikTranscodingTests" \
  --gtest_filter=MediaAnalyzerTest.ConcurrentAnalysesWithCancelsAndReleasesLeaveNoPipeline
OMBRIK_SERVER_STRESS_FILES=200 OMBRIK_SERVER_STRESS_ROUNDS=10 MALLOC_CHECK_=3 \
  "$BUILD_DIR/bin/OmbrikMyrtaskServerUITests" \
  --gtest_filter=MyrtaskServerUIAnalysisStress.FourSessionsLoadNewFilesAndTheServerStopsWithSigterm
