"""Drives the real Vorkast program over its pipes and shared memory (see vorkast_protocol)."""

import json
import os
import re
import select
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from vorkast_protocol import *  # noqa: E402,F403

VORKAST = os.environ["VORKAST"]
WIDTH, HEIGHT = 320, 240
FRAME_SIZE = WIDTH * HEIGHT * 3 // 2
DURATION = 40000000  # 25 frames per second
RAW_CAPS = "video/x-raw, format=(string)I420, width=(int)320, height=(int)240, framerate=(fraction)25/1"
LONG = 120  # seconds: upper bound of every wait for an event
I_FRAME_SETTINGS = ("settings, threads=(uint)4, speed-preset=(uint)3, key-int-max=(uint)1, subme=(uint)2, "
                    "cabac=(boolean)false, pass=(uint)4, quantizer=(uint)15;")


def raw_frame(index):
    # A moving gradient, so that the encoder has something to code.
    row = bytes((x + index * 3) & 0xFF for x in range(WIDTH))
    luma = row * HEIGHT
    return luma + bytes([128]) * (FRAME_SIZE - len(luma))


def wait_for(predicate, timeout=LONG):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(0.02)
    return predicate()


def log_text(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


class Vorkast:
    """One Vorkast process with this process as the peer."""

    def __init__(self, folder, log_name="vorkast.log", environment=None):
        self.log = os.path.join(folder, "logs", log_name)
        self.registry = os.path.join(folder, "registry")
        self.process = subprocess.Popen([VORKAST, self.log, self.registry], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        env=dict(os.environ, **(environment or {})))
        self.pool = SegmentPool()
        self.reader = Reader(self.process.stdout, self.process.pid)
        self.lock = threading.Lock()
        self.next_id = 1
        self.stderr = b""
        self._stderr_thread = threading.Thread(target=self._drain_stderr)
        self._stderr_thread.start()

    def _drain_stderr(self):
        for chunk in iter(lambda: self.process.stderr.read(4096), b""):
            self.stderr += chunk

    def send(self, data):
        with self.lock:
            self.process.stdin.write(data)
            self.process.stdin.flush()

    def new_id(self):
        with self.lock:
            value = self.next_id
            self.next_id += 1
            return value

    def send_frame(self, stream, index, settings=""):
        self.send(input_data(self.pool, stream, self.new_id(), raw_frame(index), RAW_CAPS, index * DURATION,
                             DURATION, settings))

    def readable(self, timeout):
        return bool(select.select([self.process.stdout], [], [], timeout)[0])

    def finish(self):
        try:
            self.process.stdin.close()
        except BrokenPipeError:
            pass
        code = self.process.wait(LONG)
        self._stderr_thread.join()
        self.reader.close()
        self.pool.close()
        return code

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait(LONG)
        self._stderr_thread.join()
        self.reader.close()
        self.pool.close()
        for pipe in (self.process.stdin, self.process.stdout, self.process.stderr):
            try:
                pipe.close()
            except BrokenPipeError:
                pass

    def shm_objects(self):
        prefix = "ombrik-shm-{}-".format(self.process.pid)
        return [name for name in os.listdir("/dev/shm") if name.startswith(prefix)]


def encode(vorkast, streams, count=100, settings="", key_frame_at=None, acknowledge=True):
    """Sends count frames on every stream, then an end of stream each; returns the output atoms
    of every stream, read up to its end of stream."""
    def sender():
        for index in range(count):
            for stream in streams:
                if key_frame_at == index:
                    vorkast.send(with_id(FORCE_KEY_FRAME, stream, index * DURATION))
                vorkast.send_frame(stream, index, settings if index == 0 else "")
        for stream in streams:
            vorkast.send(bare(END_OF_STREAM, stream))

    thread = threading.Thread(target=sender)
    thread.start()
    outputs = {stream: [] for stream in streams}
    ended = set()
    while len(ended) < len(streams):
        atom = vorkast.reader.next()
        assert atom is not None, "Vorkast ended its output early"
        if atom.type == OUTPUT_DATA:
            outputs[atom.stream].append(atom)
            if acknowledge:
                vorkast.send(with_id(OUTPUT_ACCEPTED, atom.stream, atom.id))
        elif atom.type == END_OF_STREAM:
            ended.add(atom.stream)
        elif atom.type == CLOSE_STREAM:
            raise AssertionError("stream {} closed by Vorkast".format(atom.stream))
    thread.join()
    return outputs


def annex_b(outputs):
    """The H.264 elementary stream of the output buffers, for ffprobe."""
    caps = outputs[0].caps
    if "byte-stream" in caps:
        return b"".join(atom.data for atom in outputs)
    codec_data = bytes.fromhex(re.search(r"codec_data=\(buffer\)([0-9a-f]+)", caps).group(1))
    start = b"\0\0\0\1"
    stream = b""
    pos = 6
    for count_pos in (5, None):
        if count_pos is None:
            count = codec_data[pos]
            pos += 1
        else:
            count = codec_data[count_pos] & 0x1F
        for _ in range(count):
            (length,) = struct.unpack_from(">H", codec_data, pos)
            stream += start + codec_data[pos + 2:pos + 2 + length]
            pos += 2 + length
    for atom in outputs:
        data, pos = atom.data, 0
        while pos < len(data):
            (length,) = struct.unpack_from(">I", data, pos)
            stream += start + data[pos + 4:pos + 4 + length]
            pos += 4 + length
    return stream


def probe_frames(folder, outputs):
    path = os.path.join(folder, "out.h264")
    with open(path, "wb") as f:
        f.write(annex_b(outputs))
    result = subprocess.run(["ffprobe", "-v", "error", "-show_frames", "-show_entries",
                             "frame=key_frame,pict_type:stream=codec_name,width,height", "-of", "json", path],
                            capture_output=True, check=True, timeout=LONG)
    return json.loads(result.stdout)


def setUpModule():
    # Without these the encoding tests could only fail later and less clearly.
    if subprocess.run(["gst-inspect-1.0", "x264enc"], capture_output=True).returncode != 0:
        raise RuntimeError("GStreamer's x264enc is missing: install gstreamer1.0-plugins-ugly")
    if subprocess.run(["ffprobe", "-version"], capture_output=True).returncode != 0:
        raise RuntimeError("ffprobe is missing: install ffmpeg")


class Folder(unittest.TestCase):
    def setUp(self):
        self._folder = tempfile.TemporaryDirectory()
        self.folder = self._folder.name

    def vorkast(self, *arguments, **keywords):
        vorkast = Vorkast(self.folder, *arguments, **keywords)
        self.addCleanup(vorkast.kill)
        return vorkast

    def tearDown(self):
        self._folder.cleanup()


class CommandLineTest(Folder):
    def run_vorkast(self, *arguments, cwd=None):
        return subprocess.run([VORKAST, *arguments], stdin=subprocess.DEVNULL, capture_output=True,
                              cwd=cwd or self.folder, timeout=LONG)

    def test_usage_with_one_argument(self):
        result = self.run_vorkast("only.log")
        self.assertEqual(result.returncode, 0)
        lines = result.stderr.decode().splitlines()
        self.assertEqual(len(lines), 3)
        self.assertEqual(lines[2], "Usage: " + VORKAST + " <log-file-path> <gstreamer-registry-path>")
        self.assertEqual(os.listdir(self.folder), [])

    def test_a_log_that_cannot_be_written(self):
        os.mkdir(os.path.join(self.folder, "taken"))
        result = self.run_vorkast(os.path.join(self.folder, "taken"), self.folder)
        self.assertEqual(result.returncode, 0)
        self.assertEqual(result.stderr.decode(),
                         "Can't open log file. Please run this program under administrator privileges")

    def test_input_closed_at_once(self):
        log = os.path.join(self.folder, "deep", "er", "vorkast.log")
        result = self.run_vorkast('"' + log + '"', '"' + os.path.join(self.folder, "registry") + '/"')
        self.assertEqual(result.returncode, 0)
        lines = log_text(log).splitlines()
        pattern = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d:\d{3} (.{24}) \[(\w)\] (.*)$")
        parsed = [pattern.match(line) for line in lines]
        self.assertTrue(all(parsed), lines)
        texts = [m.group(3) for m in parsed]
        self.assertEqual(texts[:2], ["Initializing GStreamer", "Starting Server"])
        self.assertEqual(sorted(texts[2:4]), ["Starting Server Read Thread.", "Starting Server Write Thread."])
        self.assertEqual(texts[4:], ["Stopping Server Write Thread.", "Stopping Server Read Thread.",
                                     "Server Stopped"])
        self.assertEqual([m.group(1).rstrip() for m in parsed][-1], "rpc.bootstrap")
        self.assertTrue(os.path.isfile(os.path.join(self.folder, "registry", "GStreamerCache32.bin")))

    def test_a_lone_quote_is_kept(self):
        result = self.run_vorkast("v.log", '"')
        self.assertEqual(result.returncode, 0)
        self.assertTrue(os.path.isfile(os.path.join(self.folder, '"', "GStreamerCache32.bin")))
        self.assertIn("Server Stopped", log_text(os.path.join(self.folder, "v.log")))


class EncodingTest(Folder):
    def test_frames_come_back_as_h264_with_a_forced_key_frame(self):
        vorkast = self.vorkast()
        outputs = encode(vorkast, ["video"], key_frame_at=50)["video"]
        self.assertEqual(len(outputs), 100)
        self.assertIn("stream-format=(string)avc", outputs[0].caps)
        # The encoder may move its output in time, its segment with it: compare running times.
        start = int(re.search(r"start=\(guint64\)(\d+)", outputs[0].segment).group(1))
        by_time = {atom.pts - start: atom for atom in outputs}
        self.assertEqual(by_time[50 * DURATION].flags & DELTA_UNIT, 0, "frame 50 is a key frame")
        probe = probe_frames(self.folder, outputs)
        self.assertEqual(probe["streams"][0]["codec_name"], "h264")
        self.assertEqual((probe["streams"][0]["width"], probe["streams"][0]["height"]), (WIDTH, HEIGHT))
        self.assertEqual(len(probe["frames"]), 100)
        self.assertEqual(sum(frame["key_frame"] for frame in probe["frames"]), 2)
        self.assertEqual(vorkast.finish(), 0)
        self.assertEqual(vorkast.shm_objects(), [], "Vorkast unlinks its segments when it ends")

    def test_byte_stream_when_the_settings_ask(self):
        vorkast = self.vorkast()
        outputs = encode(vorkast, ["video"], count=20, settings="settings, stream-format=(string)byte-stream;")["video"]
        self.assertIn("stream-format=(string)byte-stream", outputs[0].caps)
        self.assertEqual(outputs[0].data[:4], b"\0\0\0\1")
        self.assertEqual(len(probe_frames(self.folder, outputs)["frames"]), 20)
        self.assertEqual(vorkast.finish(), 0)

    def test_i_frame_settings_reach_the_encoder(self):
        # x264enc reports its preset and the options it hands to x264 in its debug output.
        vorkast = self.vorkast(environment={"GST_DEBUG": "x264enc:5", "GST_DEBUG_NO_COLOR": "1"})
        outputs = encode(vorkast, ["iframes"], count=30, settings=I_FRAME_SETTINGS)["iframes"]
        self.assertEqual(len(outputs), 30)
        self.assertTrue(all(atom.flags & DELTA_UNIT == 0 for atom in outputs))
        frames = probe_frames(self.folder, outputs)["frames"]
        self.assertEqual([frame["key_frame"] for frame in frames], [1] * 30)
        self.assertEqual(vorkast.finish(), 0)
        debug = vorkast.stderr.decode(errors="replace")
        self.assertIn("Applying defaults with preset veryfast", debug)
        options = re.search(r"codec - .* - options: (.*)", debug).group(1).split()
        for option in ("threads=4", "keyint=1", "subme=2", "cabac=0", "rc=cqp", "qp=15"):
            self.assertIn(option, options)
        for text in (log_text(vorkast.log), vorkast.stderr.decode(errors="replace")):
            self.assertNotRegex(text, r"\bWARN")
            self.assertNotIn("CRITICAL", text)
            self.assertNotRegex(text, r"\[[WEC]\]")

    def test_pictures_are_encoded_as_they_were_sent(self):
        # Vorkast gives a picture's pages back once x264enc has taken it, while x264enc still
        # holds the buffer: what comes out must be the pictures sent, each one's level intact.
        levels = [40 + (index * 37) % 180 for index in range(60)]
        vorkast = self.vorkast()
        for index, level in enumerate(levels):
            picture = bytes([level]) * (WIDTH * HEIGHT) + bytes([128]) * (FRAME_SIZE - WIDTH * HEIGHT)
            vorkast.send(input_data(vorkast.pool, "video", vorkast.new_id(), picture, RAW_CAPS, index * DURATION,
                                    DURATION, ""))
        vorkast.send(bare(END_OF_STREAM, "video"))
        outputs = []
        while True:
            atom = vorkast.reader.next()
            self.assertIsNotNone(atom)
            if atom.type == OUTPUT_DATA:
                outputs.append(atom)
                vorkast.send(with_id(OUTPUT_ACCEPTED, atom.stream, atom.id))
            elif atom.type == END_OF_STREAM:
                break
        path = os.path.join(self.folder, "levels.h264")
        with open(path, "wb") as f:
            f.write(annex_b(outputs))
        raw = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-f", "rawvideo", "-pix_fmt", "yuv420p", "-"],
                             capture_output=True, check=True, timeout=LONG).stdout
        pictures = [raw[start:start + WIDTH * HEIGHT] for start in range(0, len(raw), FRAME_SIZE)]
        decoded = [round(sum(picture) / len(picture)) for picture in pictures]
        self.assertEqual(len(decoded), len(levels))
        for index, (got, sent) in enumerate(zip(decoded, levels)):
            self.assertLessEqual(abs(got - sent), 3, "picture {}: level {} decoded, {} sent".format(index, got, sent))
        self.assertEqual(vorkast.finish(), 0)

    def test_two_streams_side_by_side(self):
        vorkast = self.vorkast()
        outputs = encode(vorkast, ["a", "b"], count=30)
        self.assertEqual((len(outputs["a"]), len(outputs["b"])), (30, 30))
        self.assertEqual(vorkast.finish(), 0)


class FlowTest(Folder):
    def test_withheld_acknowledgements_hold_output_at_six(self):
        vorkast = self.vorkast()
        sender = threading.Thread(target=lambda: [vorkast.send_frame("video", i) for i in range(40)]
                                  + [vorkast.send(bare(END_OF_STREAM, "video"))])
        sender.start()
        outstanding = []
        while len(outstanding) < 6:
            atom = vorkast.reader.next()
            if atom.type == OUTPUT_DATA:
                outstanding.append(atom)
        # Six are out; however long we wait, no seventh comes until one is acknowledged.
        while vorkast.readable(2):
            atom = vorkast.reader.next()
            self.assertNotEqual(atom.type, OUTPUT_DATA, "a seventh output atom went out unacknowledged")
        received = len(outstanding)
        vorkast.send(with_id(OUTPUT_ACCEPTED, "video", outstanding.pop(0).id))
        while True:
            atom = vorkast.reader.next()
            if atom.type == OUTPUT_DATA:
                received += 1
                outstanding.append(atom)
                self.assertLessEqual(len(outstanding), 6)
                vorkast.send(with_id(OUTPUT_ACCEPTED, "video", outstanding.pop(0).id))
            elif atom.type == END_OF_STREAM:
                break
        self.assertEqual(received, 40)
        sender.join()
        self.assertEqual(vorkast.finish(), 0)

    def test_closing_a_stream_ends_its_encoder_and_a_new_atom_starts_another(self):
        vorkast = self.vorkast()
        first = encode(vorkast, ["video"], count=10)["video"]
        vorkast.send(bare(CLOSE_STREAM, "video"))
        self.assertTrue(wait_for(lambda: "Encoder received NULL atom. Shutting down." in log_text(vorkast.log)))
        second = encode(vorkast, ["video"], count=10)["video"]
        self.assertEqual((len(first), len(second)), (10, 10))
        self.assertEqual(second[0].flags & DELTA_UNIT, 0, "a new encoder starts with a key frame")
        self.assertEqual(vorkast.finish(), 0)
        self.assertEqual(log_text(vorkast.log).count("Encoder received NULL atom. Shutting down."), 2)

    def test_memory_goes_back_once_the_streams_close(self):
        # Three 720p streams side by side, with the live settings, then closed: what their
        # encoders held goes back to the system, not to the arenas of their ended threads.
        width, height = 1280, 720
        caps = "video/x-raw, format=(string)I420, width=(int){}, height=(int){}, framerate=(fraction)25/1".format(
            width, height)
        settings = ("settings, threads=(uint)4, speed-preset=(uint)3, key-int-max=(uint)60, ref=(uint)1, "
                    "bframes=(int)3, rc-lookahead=(int)10, bitrate=(uint)2000;")
        pictures = []
        for k in range(4):
            row = bytes((x + k * 7) & 0xFF for x in range(width))
            pictures.append(row * height + bytes([128]) * (width * height // 2))
        vorkast = self.vorkast()

        def anonymous():
            with open("/proc/{}/status".format(vorkast.process.pid)) as status:
                for line in status:
                    if line.startswith("RssAnon:"):
                        return int(line.split()[1]) * 1024

        def run(streams, count):
            def sender():
                for index in range(count):
                    for stream in streams:
                        vorkast.send(input_data(vorkast.pool, stream, vorkast.new_id(), pictures[index % 4], caps,
                                                index * DURATION, DURATION, settings if index == 0 else ""))
                for stream in streams:
                    vorkast.send(bare(END_OF_STREAM, stream))
            thread = threading.Thread(target=sender)
            thread.start()
            ended = set()
            while len(ended) < len(streams):
                atom = vorkast.reader.next()
                self.assertIsNotNone(atom)
                if atom.type == OUTPUT_DATA:
                    vorkast.send(with_id(OUTPUT_ACCEPTED, atom.stream, atom.id))
                elif atom.type == END_OF_STREAM:
                    ended.add(atom.stream)
            thread.join()
            closed = log_text(vorkast.log).count("Encoder received NULL atom. Shutting down.") + len(streams)
            for stream in streams:
                vorkast.send(bare(CLOSE_STREAM, stream))
            self.assertTrue(wait_for(lambda: log_text(vorkast.log).count("Encoder received NULL atom. Shutting down.")
                                     >= closed))

        run(["warm-up"], 5)
        idle = anonymous()
        run(["a", "b", "c"], 40)
        self.assertTrue(wait_for(lambda: anonymous() <= idle + 32 * 1024 * 1024, timeout=10),
                        "{} MiB held, {} MiB before".format(anonymous() >> 20, idle >> 20))
        self.assertEqual(vorkast.finish(), 0)

    def test_an_encoder_that_fails_closes_its_stream(self):
        vorkast = self.vorkast()
        vorkast.send(input_data(vorkast.pool, "bad", vorkast.new_id(), b"\0" * 100, "video/x-raw, format=(string)I420",
                                0, DURATION))
        types = []
        while CLOSE_STREAM not in types:
            atom = vorkast.reader.next()
            self.assertIsNotNone(atom)
            types.append(atom.type)
        self.assertEqual(types, [INPUT_ACCEPTED, CLOSE_STREAM])
        self.assertEqual(vorkast.finish(), 0)
        self.assertRegex(log_text(vorkast.log), r"\[E\] Encoding of stream bad failed")


class EndingTest(Folder):
    def started(self, vorkast):
        self.assertTrue(wait_for(lambda: "Starting Server Write Thread." in log_text(vorkast.log)))

    def test_signals_end_the_program_with_their_codes(self):
        for number, code, text in ((signal.SIGINT, 0, "Console Handler Detected - Quitting"),
                                   (signal.SIGQUIT, 0, "Console Handler Detected - Quitting"),
                                   (signal.SIGHUP, 0, "Console Handler Detected - Quitting"),
                                   (signal.SIGTERM, 42, "Shut down or Log Off detected - Quitting")):
            with self.subTest(signal=number):
                vorkast = self.vorkast("signal-{}.log".format(int(number)))
                encode(vorkast, ["video"], count=3)  # it holds a segment now
                self.started(vorkast)
                vorkast.process.send_signal(number)
                self.assertEqual(vorkast.process.wait(LONG), code)
                self.assertIn(text, log_text(vorkast.log))
                self.assertEqual(vorkast.shm_objects(), [])
                vorkast.finish()

    def test_an_unknown_atom_type_ends_the_program(self):
        vorkast = self.vorkast()
        vorkast.send(bare(13, "video"))
        self.assertEqual(vorkast.finish(), 0)
        self.assertRegex(log_text(vorkast.log), r"rpc\.bootstrap +\[C\] Caught Exception: Null pointer")

    def test_frame_lengths_outside_the_protocol_stop_the_program(self):
        for length in (3, 16, 0xA00000 + 4):
            with self.subTest(length=length):
                vorkast = self.vorkast("length-{}.log".format(length))
                vorkast.send(struct.pack("<I", length) + b"\0" * 16)
                self.assertEqual(vorkast.finish(), 0)
                text = log_text(vorkast.log)
                self.assertIn("Protocol error", text)
                self.assertIn("Server Stopped", text)


if __name__ == "__main__":
    unittest.main()
