"""Frames per second through the "vorkast" element (frames to the Vorkast program and back,
in ombrik-launch) beside x264enc in the same process with the same settings, in the same run,
and their ratio. Usage: vorkast_element_fps.py <ombrik-launch> [frames]"""

import os
import statistics
import subprocess
import sys
import tempfile
import time

ROUNDS = 5
WIDTH, HEIGHT = 1280, 720
SETTINGS = "speed-preset=3 key-int-max=60"


def run(launch, home, frames, encoder):
    pipeline = ["videotestsrc", "pattern=ball", "num-buffers={}".format(frames), "!",
                "video/x-raw,format=I420,width={},height={},framerate=25/1".format(WIDTH, HEIGHT), "!"]
    pipeline += encoder + ["!", "fakesink"]
    environment = dict(os.environ, HOME=home, XDG_DATA_HOME="")
    start = time.monotonic()
    subprocess.run([launch] + pipeline, check=True, env=environment, stdout=subprocess.DEVNULL)
    return frames / (time.monotonic() - start)


def main():
    launch = sys.argv[1]
    frames = int(sys.argv[2]) if len(sys.argv) > 2 else 500
    x264 = ["x264enc"] + SETTINGS.split()
    vorkast = ["vorkast", "settings=settings," + ",".join(
        "{}=(int){}".format(*pair.split("=")) for pair in SETTINGS.split())]
    with tempfile.TemporaryDirectory() as home:
        run(launch, home, 10, vorkast)  # the program's registry is made once, outside the rounds
        inline, remote = [], []
        for _ in range(ROUNDS):
            inline.append(run(launch, home, frames, x264))
            remote.append(run(launch, home, frames, vorkast))
    a, b = statistics.median(inline), statistics.median(remote)
    print("vorkast element, {} frames {}x{} ({}), median of {} rounds:".format(frames, WIDTH, HEIGHT, SETTINGS, ROUNDS))
    print("  through vorkast:        {:8.1f} frames/s".format(b))
    print("  x264enc in-process:     {:8.1f} frames/s (baseline)".format(a))
    print("  ratio vorkast/x264enc:  {:8.3f}".format(b / a))


if __name__ == "__main__":
    main()
