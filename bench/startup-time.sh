#!/usr/bin/env bash
# Start-up time of MyrtaskServerUI: from process start until its public server answers "/" over TLS,
# beside the same measure for a bare TLS server (openssl s_server) in the same run. Each is
# measured with a fresh data folder (first start: certificate and GStreamer registry are made)
# and then again with the folder of the first run.
# Usage: bench/startup-time.sh [program]   (default: the Release build in build-bench/)
set -euo pipefail
cd "$(dirname "$0")/.."
program=${1:-}
if [ -z "$program" ]; then
  export BUILD_DIR=${BUILD_DIR:-build-bench}
  BUILD_TYPE=${BUILD_TYPE:-Release} BUILD_TARGETS=MyrtaskServerUI scripts/build.sh -DOMBRIK_BENCH=ON >/dev/null
  program="$BUILD_DIR/bin/MyrtaskServerUI"
fi

work=$(mktemp -d)
pid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# A port no socket listens on.
free_port() {
  local port
  while :; do
    port=$(shuf -i 20000-60000 -n 1)
    ss -Hltn "sport = :$port" | grep -q . || { echo "$port"; return; }
  done
}

now_ms() { date +%s%3N; }

# Milliseconds from the start of "$@" until https://127.0.0.1:$port/ answers; the process is left
# running in $pid.
time_until_answer() {
  local port=$1; shift
  local start; start=$(now_ms)
  "$@" >"$work/output.txt" 2>&1 &
  pid=$!
  for _ in $(seq 1 1200); do
    if curl --silent --insecure --max-time 1 --output /dev/null "https://127.0.0.1:$port/"; then
      echo $(( $(now_ms) - start ))
      return 0
    fi
    kill -0 "$pid" 2>/dev/null || { echo "the program ended early:" >&2; cat "$work/output.txt" >&2; return 1; }
    sleep 0.05
  done
  echo "no answer within 60 s" >&2
  return 1
}

stop_it() {
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  pid=""
}

# The public server's first port is a setting; remote access stays off and the tracker and
# reachability hosts are on this machine. A later start keeps what the first one stored (the
# certificate's paths above all, or it would make a new 4096-bit key) and gets a new port only.
measure_server() {
  local home=$1 port local_port; port=$(free_port); local_port=$(free_port)
  local prefs="$home/.local/share/MyrtaskServer/Application.prefs"
  mkdir -p "$(dirname "$prefs")"
  if [ -f "$prefs" ]; then
    sed -i -E "s/(\"InitialPort\" *: *)[0-9.]+/\1$port/" "$prefs"
    grep -q "\"InitialPort\" *: *$port\b" "$prefs" || { echo "the stored settings have no InitialPort" >&2; return 1; }
  else
    printf '"UseCustomInitialPort": true, "InitialPort": %s, "ExternalAccess": false, "PortMapping": false, %s' "$port" \
      '"TrackerConfigurationHost": "127.0.0.1:1", "ReachabilityServiceHost": "127.0.0.1"' > "$prefs"
  fi
  HOME="$home" XDG_DATA_HOME= XDG_CACHE_HOME= MYRTASK_LOCAL_PORT=$local_port time_until_answer "$port" "$program"
  stop_it
}

measure_baseline() {
  local port; port=$(free_port)
  openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost \
    -keyout "$work/key.pem" -out "$work/cert.pem" >/dev/null 2>&1
  time_until_answer "$port" openssl s_server -quiet -www -accept "$port" -key "$work/key.pem" -cert "$work/cert.pem"
  stop_it
}

# GStreamer alone: the whole registry listed from an empty registry file (every plug-in scanned)
# and from the warm one.
measure_inspect() {
  local start; start=$(now_ms)
  GST_REGISTRY="$work/registry.bin" gst-inspect-1.0 >/dev/null 2>&1
  echo $(( $(now_ms) - start ))
}

mkdir -p "$work/home"
first=$(measure_server "$work/home")
again=$(measure_server "$work/home")
# A changed program file has another fingerprint: the stored one no longer matches, so the
# registry caches are deleted and GStreamer scans its plug-ins again.
printf '0000000000000000000000000000000000000000' > "$work/home/.local/share/MyrtaskServer/Cache/cacheVersion"
changed=$(measure_server "$work/home")
after_change=$(measure_server "$work/home")
baseline=$(measure_baseline)
rm -f "$work/registry.bin"
inspect_cold=$(measure_inspect)
inspect_warm=$(measure_inspect)
printf '%-52s %8s ms\n' "MyrtaskServerUI, first start (fresh folder)" "$first"
printf '%-52s %8s ms\n' "MyrtaskServerUI, later start" "$again"
printf '%-52s %8s ms\n' "MyrtaskServerUI, start after a program change" "$changed"
printf '%-52s %8s ms\n' "MyrtaskServerUI, start after that" "$after_change"
printf '%-52s %8s ms\n' "baseline: openssl s_server (key made before)" "$baseline"
printf '%-52s %8s ms\n' "baseline: gst-inspect-1.0, empty GST_REGISTRY" "$inspect_cold"
printf '%-52s %8s ms\n' "baseline: gst-inspect-1.0, warm GST_REGISTRY" "$inspect_warm"
