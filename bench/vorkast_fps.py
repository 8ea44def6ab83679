"""Frames per second of H.264 encoding through Vorkast (raw frames in over the encoder
protocol, encoded frames back) beside gst-launch-1.0 running x264enc on the same frames with
the same (default) settings, in the same run. Usage: vorkast_fps.py <Vorkast> [frames]"""

import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "External", "Encoder"))
from vorkast_protocol import (END_OF_STREAM, OUTPUT_ACCEPTED, OUTPUT_DATA, Reader, SegmentPool,  # noqa: E402
                              bare, input_data, with_id)

DURATION = 40000000
ROUNDS = 5


def raw_frames(folder, width, height, count):
    path = os.path.join(folder, "frames.yuv")
    subprocess.run(["gst-launch-1.0", "-q", "videotestsrc", "pattern=ball", "num-buffers={}".format(count), "!",
                    "video/x-raw,format=I420,width={},height={},framerate=25/1".format(width, height), "!",
                    "filesink", "location=" + path], check=True)
    size = width * height * 3 // 2
    with open(path, "rb") as f:
        data = f.read()
    return path, [data[i * size:(i + 1) * size] for i in range(count)]


def through_vorkast(vorkast, folder, width, height, frames):
    caps = "video/x-raw, format=(string)I420, width=(int){}, height=(int){}, framerate=(fraction)25/1".format(
        width, height)
    process = subprocess.Popen([vorkast, os.path.join(folder, "vorkast.log"), os.path.join(folder, "registry")],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    pool = SegmentPool(size=max(64 << 20, len(frames[0]) * 16))
    reader = Reader(process.stdout, process.pid)
    lock = threading.Lock()

    def send(data):
        with lock:
            process.stdin.write(data)
            process.stdin.flush()

    # Inputs are not held back here: Vorkast queues what it has not taken yet.
    def sender():
        for index, frame in enumerate(frames):
            send(input_data(pool, "bench", index + 1, frame, caps, index * DURATION, DURATION))
        send(bare(END_OF_STREAM, "bench"))

    start = time.monotonic()
    thread = threading.Thread(target=sender)
    thread.start()
    encoded = 0
    while True:
        atom = reader.next()
        if atom.type == OUTPUT_DATA:
            encoded += 1
            send(with_id(OUTPUT_ACCEPTED, atom.stream, atom.id))
        elif atom.type == END_OF_STREAM:
            break
    seconds = time.monotonic() - start
    thread.join()
    process.stdin.close()
    process.wait()
    reader.close()
    pool.close()
    assert encoded == len(frames), encoded
    return len(frames) / seconds


def through_gst_launch(path, width, height, count):
    start = time.monotonic()
    subprocess.run(["gst-launch-1.0", "-q", "filesrc", "location=" + path, "blocksize={}".format(width * height * 3 // 2),
                    "!", "rawvideoparse", "format=i420", "width={}".format(width), "height={}".format(height),
                    "framerate=25/1", "!", "x264enc", "!", "fakesink"], check=True)
    return count / (time.monotonic() - start)


def main():
    vorkast = sys.argv[1]
    scale = int(sys.argv[2]) if len(sys.argv) > 2 and sys.argv[2].isdigit() else 1
    print("H.264 encoding with x264enc's defaults, frames per second:")
    for width, height, count in ((320, 240, 600 * scale), (1920, 1080, 150 * scale)):
        with tempfile.TemporaryDirectory() as folder:
            path, frames = raw_frames(folder, width, height, count)
            through_vorkast(vorkast, folder, width, height, frames[:10])  # warm-up: registry, segments
            # Alternating rounds, the median of each side: a shared machine's load moves single runs.
            ours, base = [], []
            for _ in range(ROUNDS):
                ours.append(through_vorkast(vorkast, folder, width, height, frames))
                base.append(through_gst_launch(path, width, height, count))
            ours, base = statistics.median(ours), statistics.median(base)
            print("  {}x{}, {} frames: Vorkast {:7.1f} fps, gst-launch-1.0 x264enc {:7.1f} fps (baseline), "
                  "ratio {:.2f} (medians of {} rounds)".format(width, height, count, ours, base, ours / base, ROUNDS))


if __name__ == "__main__":
    main()
