#!/usr/bin/env python3
"""Frames per second of filesrc ! qtdemux ! h264parse ! H264Processor ! fakesink over a 60 s
1080p x264 stream through ombrik-launch, beside the same pipeline without the processor;
interleaved rounds, medians of 5."""
import os
import statistics
import subprocess
import sys
import tempfile
import time

ROUNDS = 5
SECONDS = 60
RATE = 25


def timed(command):
    start = time.monotonic()
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.monotonic() - start


def main():
    launch = sys.argv[1]
    folder = tempfile.mkdtemp(prefix="ombrik-h264processor-")
    clip = os.path.join(folder, "1080p.mp4")
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", f"testsrc2=size=1920x1080:rate={RATE}",
                    "-t", str(SECONDS), "-c:v", "libx264", "-preset", "ultrafast", "-bf", "2", "-g", "50",
                    "-pix_fmt", "yuv420p", clip], check=True)
    frames = SECONDS * RATE
    head = [launch, "filesrc", "location=" + clip, "!", "qtdemux", "!", "h264parse", "!"]
    jobs = {
        "with H264Processor": head + ["H264Processor", "!", "fakesink"],
        "without": head + ["fakesink"],
    }
    times = {name: [] for name in jobs}
    for _ in range(ROUNDS):
        for name, command in jobs.items():
            times[name].append(timed(command))
    fps = {name: frames / statistics.median(t) for name, t in times.items()}
    for name in jobs:
        print(f"{name:20s} {fps[name]:9.0f} frames/s (median of {ROUNDS})")
    print(f"with / without       {fps['with H264Processor'] / fps['without']:.3f}")
    subprocess.run(["rm", "-rf", folder])


if __name__ == "__main__":
    main()
