#!/usr/bin/env python3
"""MB/s of "mlpparse" and "vc1parse2" over 100 MiB streams through ombrik-launch, beside
filesrc ! fakesink of the same file and, for TrueHD, ffmpeg's own parser; interleaved rounds,
medians of 5."""
import os
import random
import statistics
import subprocess
import sys
import tempfile
import time

SIZE = 100 * 1024 * 1024
ROUNDS = 5


def timed(command):
    start = time.monotonic()
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.monotonic() - start


def repeat_to(path, chunk):
    with open(path, "wb") as out:
        written = 0
        while written < SIZE:
            out.write(chunk)
            written += len(chunk)


def vc1_stream():
    rng = random.Random(7)
    header = bytes([0, 0, 1, 0x0F, 0xCA, 0x86, 0x1D, 0xF0, 0x87, 0xC2, 0x8F, 0xF1, 0x0E, 0xF0, 0xC0, 0x11, 0x40])
    entry = bytes([0, 0, 1, 0x0E, 0x48, 0xB5, 0x84, 0x23, 0x80])
    gop = bytearray(header + entry)
    for i in range(12):
        payload = bytes(rng.randrange(4, 256) for _ in range(8000))
        gop += bytes([0, 0, 1, 0x0D, 0xC0 if i == 0 else 0x10]) + payload
    return bytes(gop)


def main():
    launch = sys.argv[1]
    folder = tempfile.mkdtemp(prefix="ombrik-parsers-")
    thd = os.path.join(folder, "base.thd")
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=sample_rate=48000", "-t", "30", "-ac", "6",
                    "-c:a", "truehd", "-strict", "-2", "-f", "truehd", thd], check=True)
    big_thd = os.path.join(folder, "big.thd")
    with open(thd, "rb") as f:
        repeat_to(big_thd, f.read())
    big_vc1 = os.path.join(folder, "big.vc1")
    repeat_to(big_vc1, vc1_stream())

    jobs = {
        "mlpparse": [launch, "filesrc", "location=" + big_thd, "blocksize=65536", "!", "audio/x-true-hd", "!", "mlpparse",
                     "!", "fakesink"],
        "filesrc thd": [launch, "filesrc", "location=" + big_thd, "blocksize=65536", "!", "fakesink"],
        "ffmpeg truehd": ["ffmpeg", "-v", "error", "-f", "truehd", "-i", big_thd, "-c:a", "copy", "-f", "null", "-"],
        "vc1parse2": [launch, "filesrc", "location=" + big_vc1, "blocksize=65536", "!",
                      "video/x-wmv,wmvversion=3,format=WVC1", "!", "vc1parse2", "!", "fakesink"],
        "filesrc vc1": [launch, "filesrc", "location=" + big_vc1, "blocksize=65536", "!", "fakesink"],
    }
    times = {name: [] for name in jobs}
    for _ in range(ROUNDS):
        for name, command in jobs.items():
            times[name].append(timed(command))
    mb = {name: os.path.getsize(big_thd if "thd" in name or "ml" in name or "truehd" in name else big_vc1) / 1e6 / statistics.median(t)
          for name, t in times.items()}
    for name in jobs:
        print(f"{name:14s} {mb[name]:9.1f} MB/s (median of {ROUNDS})")
    print(f"mlpparse / filesrc      {mb['mlpparse'] / mb['filesrc thd']:.3f}")
    print(f"mlpparse / ffmpeg       {mb['mlpparse'] / mb['ffmpeg truehd']:.3f}")
    print(f"vc1parse2 / filesrc     {mb['vc1parse2'] / mb['filesrc vc1']:.3f}")
    subprocess.run(["rm", "-rf", folder])


if __name__ == "__main__":
    main()
