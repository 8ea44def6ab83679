"""The encoder protocol as a peer of Vorkast sees it, written from its byte format alone:
little-endian frames of one atom each, payloads in POSIX shared memory named
"ombrik-shm-<owner pid>-<28 hex digits>"."""

import os
import secrets
import struct
from multiprocessing import resource_tracker, shared_memory

INPUT_DATA, INPUT_ACCEPTED, FORCE_KEY_FRAME = 10, 11, 12
OUTPUT_DATA, OUTPUT_ACCEPTED, END_OF_STREAM, CLOSE_STREAM = 20, 21, 30, 40
NONE64 = 0xFFFFFFFFFFFFFFFF
DELTA_UNIT = 1 << 13  # GST_BUFFER_FLAG_DELTA_UNIT


def string(text):
    data = text.encode() if isinstance(text, str) else text
    return struct.pack("<Q", len(data)) + data + b"\0"


def header(kind, stream):
    return struct.pack("<i", kind) + string(stream)


def frame(body):
    return struct.pack("<I", len(body) + 4) + body


def time_segment(start=0):
    return ("segment, flags=(int)0, rate=(double)1, applied_rate=(double)1, format=(int)3, "
            "base=(guint64)0, offset=(guint64)0, start=(guint64){}, stop=(guint64){}, time=(guint64)0, "
            "position=(guint64){}, duration=(guint64){};").format(start, NONE64, start, NONE64)


class SegmentPool:
    """This process's payload blocks: one segment, blocks handed out in turn."""

    def __init__(self, size=32 << 20):
        self.name = secrets.token_hex(14)
        self.memory = shared_memory.SharedMemory(
            name="ombrik-shm-{}-{}".format(os.getpid(), self.name), create=True, size=size)
        self.size = size
        self.next = 64

    def place(self, data):
        if self.next + len(data) > self.size:
            self.next = 64
        offset = self.next
        self.memory.buf[offset:offset + len(data)] = data
        self.next = (offset + len(data) + 15) // 16 * 16
        return struct.pack("<B", 28) + self.name.encode() + struct.pack("<ii", self.size, offset)

    def close(self):
        if self.memory is not None:
            self.memory.close()
            self.memory.unlink()
            self.memory = None


def input_data(pool, stream, atom_id, payload, caps, pts, duration, settings="", segment=None, flags=0):
    return frame(header(INPUT_DATA, stream) + struct.pack("<Q", atom_id) + string(settings) + string(caps)
                 + string(segment or time_segment()) + struct.pack("<6Q", flags, pts, pts, duration, NONE64, NONE64)
                 + b"S" + struct.pack("<i", len(payload)) + pool.place(payload))


def with_id(kind, stream, value):
    return frame(header(kind, stream) + struct.pack("<Q", value))


def bare(kind, stream):
    return frame(header(kind, stream))


class Atom:
    pass


class Reader:
    """Reads Vorkast's frames and copies payloads out of its shared memory."""

    def __init__(self, stream, owner):
        self.stream = stream
        self.owner = owner
        self.segments = {}

    def _exact(self, count):
        data = b""
        while len(data) < count:
            chunk = self.stream.read(count - len(data))
            if not chunk:
                return None
            data += chunk
        return data

    def next(self):
        head = self._exact(4)
        if head is None:
            return None
        (length,) = struct.unpack("<I", head)
        body = self._exact(length - 4)
        if body is None:
            return None
        return self.parse(body)

    def parse(self, body):
        atom = Atom()
        pos = 0

        def take(fmt):
            nonlocal pos
            values = struct.unpack_from(fmt, body, pos)
            pos += struct.calcsize(fmt)
            return values

        def text():
            nonlocal pos
            (length,) = take("<Q")
            value = body[pos:pos + length].decode()
            pos += length + 1
            return value

        (atom.type,) = take("<i")
        atom.stream = text()
        if atom.type in (INPUT_ACCEPTED, OUTPUT_ACCEPTED, INPUT_DATA, OUTPUT_DATA):
            (atom.id,) = take("<Q")
        if atom.type == OUTPUT_DATA:
            atom.caps = text()
            atom.segment = text()
            atom.flags, atom.pts, atom.dts, atom.duration, atom.offset, atom.offset_end = take("<6Q")
            (mode,) = take("<B")
            (size,) = take("<i")
            assert mode == ord("S"), mode
            (name_length,) = take("<B")
            name = body[pos:pos + name_length].decode()
            pos += name_length
            segment_size, offset = take("<ii")
            atom.data = bytes(self._segment(name, segment_size).buf[offset:offset + size])
        return atom

    def _segment(self, name, size):
        if name not in self.segments:
            memory = shared_memory.SharedMemory(name="ombrik-shm-{}-{}".format(self.owner, name))
            # Attached, not ours: the owner unlinks it.
            resource_tracker.unregister(memory._name, "shared_memory")
            assert memory.size >= size
            self.segments[name] = memory
        return self.segments[name]

    def close(self):
        for memory in self.segments.values():
            memory.close()
        self.segments.clear()
