#!/usr/bin/env bash
# Wall time of one offline conversion: a 60 s 1080p H.264 and AAC source to video "2000" and
# audio "128" with ombrik-convert (the encoder out of process in Vorkast, the AAC encoder
# "fdkaac"), beside the same job as a gst-launch-1.0 pipeline with x264enc in process and as
# ffmpeg, both with the x264 settings that the profile gives Vorkast (1280x720, 2000 kbit/s,
# key interval 120, 4 threads, veryfast, 3 B-frames, one reference) and 128 kbit/s AAC from
# their own encoders. Rounds interleave the three jobs; the medians of three rounds are printed
# with the ratios.
# Usage: bench/offline-conversion.sh [ombrik-convert]   (default: the Release build in build-bench/)
set -euo pipefail
cd "$(dirname "$0")/.."
convert=${1:-}
if [ -z "$convert" ]; then
  export BUILD_DIR=${BUILD_DIR:-build-bench}
  BUILD_TYPE=${BUILD_TYPE:-Release} BUILD_TARGETS="ombrik-convert Vorkast" scripts/build.sh -DOMBRIK_BENCH=ON >/dev/null
  convert="$BUILD_DIR/bin/ombrik-convert"
fi
rounds=${ROUNDS:-3}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME="$work/home"
mkdir -p "$HOME"
source="$work/source.mp4"
ffmpeg -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 \
  -t 60 -ac 2 -c:v libx264 -preset veryfast -b:v 8000k -g 50 -c:a aac -b:a 192k "$source"

now_ns() { date +%s%N; }
run_ms() {
  local start; start=$(now_ns)
  "$@" >/dev/null 2>&1
  echo $(( ($(now_ns) - start) / 1000000 ))
}
ours() { "$convert" "$source" "$work/ours.mp4" 2000 128 | grep -qx done; }
gst() {
  gst-launch-1.0 -q filesrc location="$source" ! decodebin name=d \
    d. ! queue ! videoconvert ! videoscale ! video/x-raw,width=1280,height=720 ! \
    x264enc threads=4 speed-preset=veryfast key-int-max=120 ref=1 bframes=3 rc-lookahead=10 trellis=false \
      bitrate=2000 vbv-buf-capacity=2000 option-string=b-pyramid=normal ! h264parse ! queue ! mp4mux name=m ! \
    filesink location="$work/gst.mp4" \
    d. ! queue ! audioconvert ! audioresample ! audio/x-raw,rate=48000,channels=2 ! avenc_aac bitrate=128000 ! \
      aacparse ! queue ! m.
}
ff() {
  ffmpeg -v error -y -i "$source" -vf scale=1280:720 -c:v libx264 -threads 4 -preset veryfast -g 120 -refs 1 -bf 3 \
    -rc-lookahead 10 -trellis 0 -b:v 2000k -maxrate 2000k -bufsize 2000k -b-pyramid normal \
    -c:a aac -b:a 128k -ar 48000 -ac 2 "$work/ffmpeg.mp4"
}

median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
o=(); g=(); f=()
for _ in $(seq "$rounds"); do
  o+=("$(run_ms ours)")
  g+=("$(run_ms gst)")
  f+=("$(run_ms ff)")
done
ours_ms=$(median "${o[@]}"); gst_ms=$(median "${g[@]}"); ff_ms=$(median "${f[@]}")
[ -s "$work/ours.mp4" ] || { echo "ombrik-convert wrote no file" >&2; exit 1; }
echo "Offline conversion of 60 s 1080p H.264/AAC to 1280x720 at 2000 kbit/s with 128 kbit/s AAC, median of $rounds (ms):"
echo "  ombrik-convert         ${ours_ms} ms   (rounds: ${o[*]})"
echo "  gst-launch-1.0 x264enc ${gst_ms} ms   (rounds: ${g[*]}) baseline; ombrik-convert / gst-launch = $(awk -v a="$ours_ms" -v b="$gst_ms" 'BEGIN {printf "%.2f", a / b}')"
echo "  ffmpeg libx264         ${ff_ms} ms   (rounds: ${f[*]}) baseline; ombrik-convert / ffmpeg = $(awk -v a="$ours_ms" -v b="$ff_ms" 'BEGIN {printf "%.2f", a / b}')"
for name in ours gst ffmpeg; do
  echo "  $name: $(ffprobe -v error -show_entries stream=codec_name,width,height,bit_rate -of csv=p=0 "$work/$name.mp4" | tr '\n' ' ')"
done
