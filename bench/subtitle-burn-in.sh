#!/usr/bin/env bash
# Realtime factor of a 720p transcode with subtitles burned in by "assrenderer" beside the same
# transcode without subtitles and beside ffmpeg's "subtitles" filter on the same job, in the
# same run: a 20 s 720p H.264 file with one SRT cue per second, decoded, (burned in,) encoded
# with x264 at 3000 kbit/s, key interval 50, "veryfast", 4 threads, into a null sink. Five
# interleaved rounds; medians.
# Usage: bench/subtitle-burn-in.sh [ombrik-launch]   (default: the Release build in build-bench/)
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
seconds=20
ffmpeg -v error -f lavfi -i "testsrc2=size=1280x720:rate=25:duration=$seconds" -c:v libx264 -preset veryfast \
  -b:v 4000k -pix_fmt yuv420p "$work/in.mp4"
: > "$work/in.srt"
for ((i = 0; i < seconds; i++)); do
  printf '%d\n00:00:%02d,100 --> 00:00:%02d,900\nSubtitle line %d\nwith a second line\n\n' $((i + 1)) "$i" "$i" "$i" >> "$work/in.srt"
done

encoder="x264enc bitrate=3000 key-int-max=50 speed-preset=veryfast threads=4 ! fakesink sync=false"
decode="filesrc location=$work/in.mp4 ! qtdemux ! h264parse ! avdec_h264 ! videoconvert ! video/x-raw,format=I420"
now_ns() { date +%s%N; }
run_ms() {
  local start; start=$(now_ns)
  "$@" >/dev/null 2>&1
  echo $(( ($(now_ns) - start) / 1000000 ))
}
burned() {
  # shellcheck disable=SC2086
  run_ms "$launch" $decode ! r.video_sink filesrc location="$work/in.srt" ! subparse ! subtitletransformer ! r.subtitle_sink \
    assrenderer name=r ! $encoder
}
plain() {
  # shellcheck disable=SC2086
  run_ms "$launch" $decode ! $encoder
}
filter() {
  run_ms ffmpeg -v error -i "$work/in.mp4" -vf "subtitles=$work/in.srt" -c:v libx264 -preset veryfast -b:v 3000k -g 50 \
    -threads 4 -f null -
}

a=(); b=(); c=()
for _ in 1 2 3 4 5; do
  a+=("$(burned)"); b+=("$(plain)"); c+=("$(filter)")
done
median() { printf '%s\n' "$@" | sort -n | sed -n 3p; }
factor() { awk -v s="$seconds" -v ms="$1" 'BEGIN { printf "%.2f", s / (ms / 1000) }'; }
ma=$(median "${a[@]}"); mb=$(median "${b[@]}"); mc=$(median "${c[@]}")
printf '%-58s %6sx realtime (%s ms)\n' "assrenderer burn-in, 720p x264" "$(factor "$ma")" "$ma"
printf '%-58s %6sx realtime (%s ms)\n' "baseline: same transcode without subtitles" "$(factor "$mb")" "$mb"
printf '%-58s %6sx realtime (%s ms)\n' "baseline: ffmpeg -vf subtitles, same job" "$(factor "$mc")" "$mc"
