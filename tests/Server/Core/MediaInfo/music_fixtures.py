#!/usr/bin/python3
"""Music files for the audio tag import tests and benchmarks, and an independent reader of them.

  music_fixtures.py make DIR            the edge-case files of the import tests
  music_fixtures.py hostile DIR         the valid files cut and damaged by the tests, and the
                                        oversized headers and pictures
  music_fixtures.py library DIR COUNT   COUNT tagged MP3, M4A and FLAC files with artwork
  music_fixtures.py read FILE...        what mutagen and ffprobe read from the files, as JSON
  music_fixtures.py walk DIR [--tags]   mutagen reading the tags and pictures (with --tags the
                                        tags only) of every file of DIR, the benchmarks'
                                        baseline; prints the file count and the seconds it took

Audio is made with ffmpeg, tags are finished with mutagen; nothing is downloaded.
"""

import hashlib
import json
import os
import shutil
import struct
import subprocess
import sys
import time

from mutagen import apev2, id3, mp4
from mutagen.flac import FLAC
from mutagen.oggvorbis import OggVorbis

JPEG = bytes.fromhex("ffd8ffe000104a46494600010100000100010000ffd9")
PNG = bytes.fromhex("89504e470d0a1a0a0000000d4948445200000001000000010806000000")


def ffmpeg(*args):
    subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", *args], check=True)


def sine(seconds):
    return ["-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=%s" % seconds, "-ac", "2"]


def mp3(path, seconds=3, extra=()):
    ffmpeg(*sine(seconds), "-c:a", "libmp3lame", "-b:a", "128k", *extra, path)


def bare_mp3(path, seconds=3):
    mp3(path, seconds, ["-id3v2_version", "0", "-write_id3v1", "0"])


def m4a(path, codec="aac", seconds=3):
    extra = ["-b:a", "96k"] if codec == "aac" else ["-sample_fmt", "s16p"]
    ffmpeg(*sine(seconds), "-c:a", codec, *extra, path)


def id3v1_block(title, artist, album, year, comment, track, genre):
    def field(text, size):
        return text.encode("latin-1")[:size].ljust(size, b"\0")

    return (b"TAG" + field(title, 30) + field(artist, 30) + field(album, 30) + field(year, 4)
            + field(comment, 28) + b"\0" + bytes([track, genre]))


def append(path, data):
    with open(path, "ab") as f:
        f.write(data)


def id3v2(path, frames):
    tags = id3.ID3()
    for frame in frames:
        tags.add(frame)
    tags.save(path, v1=0, v2_version=4)


def put_first(path, marker):
    """Moves the ID3v2.4 frames whose bytes hold the marker to the front of the tag."""
    data = open(path, "rb").read()
    assert data[:3] == b"ID3" and data[3] == 4
    size = 0
    for b in data[6:10]:
        size = (size << 7) | b
    frames, pos = [], 10
    while pos + 10 <= 10 + size and data[pos:pos + 4].strip(b"\0"):
        length = 0
        for b in data[pos + 4:pos + 8]:
            length = (length << 7) | b
        frames.append(data[pos:pos + 10 + length])
        pos += 10 + length
    frames.sort(key=lambda frame: marker not in frame)
    body = b"".join(frames)
    open(path, "wb").write(data[:10] + body + data[pos:])


def copy(base, path):
    shutil.copyfile(base, path)
    return path


def clear_protection_bits(path):
    """Marks every MPEG frame header as CRC-protected (protection bit cleared)."""
    data = bytearray(open(path, "rb").read())
    pos = 0
    if data[:3] == b"ID3":
        size = 0
        for b in data[6:10]:
            size = (size << 7) | b
        pos = 10 + size
    rates = [0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320]
    frames = 0
    while pos + 4 <= len(data) and data[pos] == 0xFF and (data[pos + 1] & 0xFE) == 0xFA:
        bitrate = rates[data[pos + 2] >> 4]
        sample_rate = [44100, 48000, 32000][(data[pos + 2] >> 2) & 3]
        padding = (data[pos + 2] >> 1) & 1
        data[pos + 1] &= 0xFE
        frames += 1
        pos += 144000 * bitrate // sample_rate + padding
    open(path, "wb").write(data)
    return frames


def patch_sample_entry(path, old, new):
    data = bytearray(open(path, "rb").read())
    at = data.index(old, data.index(b"stsd"))
    data[at:at + 4] = new
    open(path, "wb").write(data)


def make(folder):
    os.makedirs(folder, exist_ok=True)
    p = lambda name: os.path.join(folder, name)
    with open(p("text.mp3"), "w") as f:
        f.write("This is not music at all.\n" * 40)

    bare_mp3(p("bare.mp3"))
    append(copy(p("bare.mp3"), p("id3v1.mp3")),
           id3v1_block("Old Title", "Old Artist", "Old Album", "1999", "Old comment", 5, 17))
    mp3(p("outside.mp3"), extra=["-metadata", "title=Outside Title", "-metadata", "artist=Outside Artist",
                                 "-metadata", "track=7/12"])

    both = copy(p("bare.mp3"), p("v1v2.mp3"))
    id3v2(both, [id3.TIT2(encoding=3, text="Zweiter Titel \u00e9\u00e8"), id3.TPE1(encoding=3, text="V2 Artist"),
                 id3.TALB(encoding=3, text="V2 Album"), id3.TCOM(encoding=3, text="Composer"),
                 id3.TIT3(encoding=3, text="Subtitle"), id3.TPE2(encoding=3, text="Album Artist"),
                 id3.TSO2(encoding=3, text="Album Artist Sort"), id3.TSOA(encoding=3, text="Album Sort"),
                 id3.TSOC(encoding=3, text="Composer Sort"), id3.TSOP(encoding=3, text="Artist Sort"),
                 id3.TSOT(encoding=3, text="Name Sort"), id3.TDRC(encoding=3, text="2004"),
                 id3.TCON(encoding=3, text="Jazz"),
                 id3.USLT(encoding=3, lang="eng", desc="", text="Some lyrics\nin two lines")])
    append(both, id3v1_block("V1 Title", "V1 Artist", "V1 Album", "1990", "V1 comment", 3, 17))
    # The APE tag goes in front of the ID3v1 tag, where readers look for it.
    ape = copy(p("bare.mp3"), p("v1v2ape.mp3"))
    id3v2(ape, [id3.TIT2(encoding=3, text="Zweiter Titel \u00e9\u00e8"), id3.TPE1(encoding=3, text="V2 Artist")])
    tag = apev2.APEv2()
    tag["Title"] = "APE Title"
    tag.save(ape)
    append(ape, id3v1_block("V1 Title", "V1 Artist", "V1 Album", "1990", "V1 comment", 3, 17))

    for name, text in [("7_12", "7/12"), ("7", "7"), ("_12", "/12"), ("7_", "7/"), ("7_12_3", "7/12/3"),
                       ("x", "x")]:
        path = copy(p("bare.mp3"), p("trck_%s.mp3" % name))
        id3v2(path, [id3.TIT2(encoding=3, text="Pair " + text), id3.TRCK(encoding=3, text=text),
                     id3.TPOS(encoding=3, text=text)])

    comments = copy(p("bare.mp3"), p("comm.mp3"))
    id3v2(comments, [id3.COMM(encoding=3, lang="eng", desc="note", text="Comment with a description"),
                     id3.COMM(encoding=3, lang="deu", desc="", text="Comment without one")])
    put_first(comments, "Comment with a description".encode())

    pictures = copy(p("bare.mp3"), p("apic_3_6.mp3"))
    id3v2(pictures, [id3.APIC(encoding=3, mime="image/png", type=3, desc="front", data=PNG),
                     id3.APIC(encoding=3, mime="image/jpeg", type=6, desc="media", data=JPEG)])
    put_first(pictures, PNG)
    single = copy(p("bare.mp3"), p("apic_0.mp3"))
    id3v2(single, [id3.APIC(encoding=3, mime="image/jpg", type=0, desc="other", data=JPEG + b"\x01")])

    crc = copy(p("bare.mp3"), p("crc.mp3"))
    clear_protection_bits(crc)
    bare_mp3(p("short.mp3"), seconds=0.3)

    m4a(p("aac.m4a"))
    m4a(p("alac.m4a"), "alac")
    for path in (p("aac.m4a"), p("alac.m4a")):
        tags = mp4.MP4(path)
        tags["\xa9nam"] = ["M4A Title \u2603"]
        tags["\xa9alb"] = ["M4A Album"]
        tags["\xa9ART"] = ["M4A Artist"]
        tags["aART"] = ["M4A Album Artist"]
        tags["sonm"] = ["Title Sort"]
        tags["soal"] = ["Album Sort"]
        tags["soar"] = ["Artist Sort"]
        tags["soaa"] = ["Album Artist Sort"]
        tags["\xa9wrt"] = ["M4A Composer"]
        tags["soco"] = ["Composer Sort"]
        tags["disk"] = [(2, 3)]
        tags["trkn"] = [(9, 14)]
        tags["tvsh"] = ["Show"]
        tags["sosn"] = ["Show Sort"]
        tags["tvsn"] = [4]
        tags["tves"] = [11]
        tags["covr"] = [mp4.MP4Cover(PNG, imageformat=mp4.MP4Cover.FORMAT_PNG),
                        mp4.MP4Cover(JPEG, imageformat=mp4.MP4Cover.FORMAT_JPEG)]
        tags["pgap"] = True
        tags["desc"] = ["Description"]
        tags["\xa9lyr"] = [""]
        tags["cprt"] = ["(c) 2009"]
        tags["\xa9gen"] = ["Electronic"]
        tags["\xa9day"] = ["2009-05-12T07:00:00Z"]
        tags.save()
    for name, day in [("99", "99"), ("abc", "abc")]:
        path = copy(p("aac.m4a"), p("day_%s.m4a" % name))
        tags = mp4.MP4(path)
        tags["\xa9day"] = [day]
        tags.save()
    m4a(p("short.m4a"), seconds=0.3)
    copy(p("aac.m4a"), p("drms.m4a"))
    patch_sample_entry(p("drms.m4a"), b"mp4a", b"drms")

    ffmpeg(*sine(3), "-c:a", "flac", "-metadata", "title=FLAC Title", "-metadata", "artist=FLAC Artist",
           "-metadata", "album=FLAC Album", "-metadata", "genre=Classical", "-metadata", "date=2011",
           "-metadata", "track=4", "-metadata", "comment=FLAC comment", p("generic.flac"))
    ffmpeg(*sine(3), "-c:a", "libvorbis", "-metadata", "title=Ogg Title", "-metadata", "artist=Ogg Artist",
           "-metadata", "album=Ogg Album", "-metadata", "date=2012", "-metadata", "track=6", p("generic.ogg"))


def hostile(folder):
    """Valid files to damage, and files whose headers announce more than they hold."""
    os.makedirs(folder, exist_ok=True)
    p = lambda name: os.path.join(folder, name)
    mp3(p("valid.mp3"), extra=["-metadata", "title=Valid", "-metadata", "track=1/2"])
    id3v2(p("valid.mp3"), [id3.TIT2(encoding=3, text="Valid"), id3.TRCK(encoding=3, text="1/2"),
                           id3.APIC(encoding=3, mime="image/jpeg", type=3, desc="", data=JPEG * 40)])
    m4a(p("valid.m4a"))
    tags = mp4.MP4(p("valid.m4a"))
    tags["\xa9nam"] = ["Valid"]
    tags["trkn"] = [(1, 2)]
    tags["covr"] = [mp4.MP4Cover(JPEG * 40, imageformat=mp4.MP4Cover.FORMAT_JPEG)]
    tags.save()
    ffmpeg(*sine(3), "-c:a", "flac", "-metadata", "title=Valid", p("valid.flac"))

    # An ID3v2 header announcing the largest size there is (256 MiB) in front of a short file.
    audio = open(p("valid.mp3"), "rb").read()
    open(p("id3_256mib.mp3"), "wb").write(b"ID3\x04\x00\x00\x7f\x7f\x7f\x7f" + audio[:4096])
    # An atom claiming 2^32-1 bytes: the movie header, and a new atom at the top level.
    data = bytearray(open(p("valid.m4a"), "rb").read())
    moov = data.index(b"moov") - 4
    huge = bytearray(data)
    huge[moov:moov + 4] = b"\xff\xff\xff\xff"
    open(p("atom_moov_4gib.m4a"), "wb").write(huge)
    open(p("atom_top_4gib.m4a"), "wb").write(bytes(data) + b"\xff\xff\xff\xfffree" + b"\0" * 64)
    ilst = data.find(b"ilst")
    if ilst > 4:
        inner = bytearray(data)
        inner[ilst - 4:ilst] = b"\xff\xff\xff\xff"
        open(p("atom_ilst_4gib.m4a"), "wb").write(inner)
    # A cover above the import's 16 MiB limit.
    copy(p("valid.m4a"), p("covr_17mib.m4a"))
    tags = mp4.MP4(p("covr_17mib.m4a"))
    tags["covr"] = [mp4.MP4Cover(JPEG[:-2] + os.urandom(17 * 1024 * 1024) + b"\xff\xd9",
                                 imageformat=mp4.MP4Cover.FORMAT_JPEG)]
    tags.save()
    # A 64 MiB picture.
    bare_mp3(p("apic_64mib.mp3"))
    id3v2(p("apic_64mib.mp3"), [id3.TIT2(encoding=3, text="Big picture"),
                                id3.APIC(encoding=3, mime="image/jpeg", type=3, desc="",
                                         data=JPEG[:-2] + os.urandom(64 * 1024 * 1024 - len(JPEG)) + b"\xff\xd9")])


def library(folder, count):
    """count files in turn MP3, M4A and FLAC, each with its own tags and a picture."""
    os.makedirs(folder, exist_ok=True)
    bases = os.path.join(folder, ".bases")
    os.makedirs(bases, exist_ok=True)
    base = {"mp3": os.path.join(bases, "base.mp3"), "m4a": os.path.join(bases, "base.m4a"),
            "flac": os.path.join(bases, "base.flac")}
    bare_mp3(base["mp3"], 5)
    m4a(base["m4a"], seconds=5)
    ffmpeg(*sine(5), "-c:a", "flac", base["flac"])
    picture = JPEG[:-2] + bytes(range(256)) * 160 + b"\xff\xd9"
    paths = []
    for i in range(count):
        kind = ["mp3", "m4a", "flac"][i % 3]
        path = copy(base[kind], os.path.join(folder, "track%04d.%s" % (i, kind)))
        title, artist, album = "Title %d" % i, "Artist %d" % (i % 37), "Album %d" % (i % 101)
        if kind == "mp3":
            id3v2(path, [id3.TIT2(encoding=3, text=title), id3.TPE1(encoding=3, text=artist),
                         id3.TALB(encoding=3, text=album), id3.TRCK(encoding=3, text="%d/20" % (i % 20 + 1)),
                         id3.TDRC(encoding=3, text="2001"),
                         id3.APIC(encoding=3, mime="image/jpeg", type=3, desc="", data=picture)])
        elif kind == "m4a":
            tags = mp4.MP4(path)
            tags["\xa9nam"], tags["\xa9ART"], tags["\xa9alb"] = [title], [artist], [album]
            tags["trkn"] = [(i % 20 + 1, 20)]
            tags["\xa9day"] = ["2001"]
            tags["covr"] = [mp4.MP4Cover(picture, imageformat=mp4.MP4Cover.FORMAT_JPEG)]
            tags.save()
        else:
            tags = FLAC(path)
            tags["title"], tags["artist"], tags["album"] = title, artist, album
            tags["tracknumber"], tags["date"] = str(i % 20 + 1), "2001"
            cover = __import__("mutagen.flac", fromlist=["Picture"]).Picture()
            cover.type, cover.mime, cover.data = 3, "image/jpeg", picture
            tags.add_picture(cover)
            tags.save()
        paths.append(path)
    shutil.rmtree(bases)
    return paths


def sha1(data):
    return hashlib.sha1(data).hexdigest()


def id3v1_of(path):
    with open(path, "rb") as f:
        f.seek(0, 2)
        if f.tell() < 128:
            return None
        f.seek(-128, 2)
        block = f.read(128)
    if block[:3] != b"TAG":
        return None
    text = lambda a, b: block[a:b].split(b"\0")[0].decode("latin-1").strip()
    return {"title": text(3, 33), "artist": text(33, 63), "album": text(63, 93), "year": text(93, 97),
            "comment": text(97, 125), "track": block[126] if block[125] == 0 else 0, "genre": block[127]}


def probe(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=sample_rate,channels:format=duration",
                          "-of", "json", path], capture_output=True, text=True)
    if out.returncode != 0:
        return None
    data = json.loads(out.stdout)
    stream = (data.get("streams") or [{}])[0]
    return {"duration": float(data.get("format", {}).get("duration", 0)),
            "sample_rate": int(stream.get("sample_rate", 0)), "channels": int(stream.get("channels", 0))}


def read(path):
    result = {"probe": probe(path)}
    try:
        tags = id3.ID3(path, load_v1=False)
    except id3.ID3NoHeaderError:
        tags = None
    except Exception:
        tags = None
    if tags is not None:
        first = {}
        for frame in tags.values():
            first.setdefault(frame.FrameID, frame)
        result["id3v2"] = {fid: str(frame) for fid, frame in first.items()
                           if fid.startswith("T") or fid in ("COMM", "USLT")}
        result["comm"] = [str(frame) for frame in tags.getall("COMM")]
        result["apic"] = [{"type": int(f.type), "mime": f.mime, "sha1": sha1(f.data), "size": len(f.data)}
                          for f in tags.getall("APIC")]
    if path.endswith(".mp3"):
        result["id3v1"] = id3v1_of(path)
        try:
            result["ape"] = {k.lower(): str(v) for k, v in apev2.APEv2(path).items()}
        except apev2.APENoHeaderError:
            result["ape"] = None
    if path.endswith(".m4a"):
        try:
            tags = mp4.MP4(path)
            items = {}
            for key, values in (tags.tags or {}).items():
                if key == "covr":
                    result["covr"] = [{"format": int(c.imageformat), "sha1": sha1(bytes(c))} for c in values]
                    continue
                value = values[0] if isinstance(values, list) and values else values
                items[key] = list(value) if isinstance(value, tuple) else value
            result["mp4"] = items
            result["info"] = {"length": tags.info.length, "sample_rate": tags.info.sample_rate,
                              "channels": tags.info.channels, "codec": tags.info.codec}
        except Exception as e:
            result["mp4_error"] = str(e)
    if path.endswith(".flac") or path.endswith(".ogg"):
        tags = FLAC(path) if path.endswith(".flac") else OggVorbis(path)
        result["vorbis"] = {k.lower(): v[0] for k, v in tags.items()}
    return result


def walk(paths, pictures=True):
    """Reads every tag text (and picture) as a tag import of the same files does."""
    count = 0
    for path in paths:
        f = __import__("mutagen").File(path)
        if f is None:
            continue
        texts = {}
        for key, value in (f.tags or {}).items():
            texts[key] = value
        if not pictures:
            pass
        elif isinstance(f, FLAC):
            _ = [sha1(picture.data) for picture in f.pictures]
        elif f.tags is not None and hasattr(f.tags, "getall"):
            _ = [sha1(frame.data) for frame in f.tags.getall("APIC")]
        elif f.tags is not None and "covr" in f.tags:
            _ = [sha1(bytes(cover)) for cover in f.tags["covr"]]
        _ = (f.info.length, f.info.sample_rate, f.info.channels)
        count += 1
    return count


def main():
    command = sys.argv[1]
    if command == "make":
        make(sys.argv[2])
    elif command == "hostile":
        hostile(sys.argv[2])
    elif command == "library":
        library(sys.argv[2], int(sys.argv[3]))
    elif command == "read":
        print(json.dumps({path: read(path) for path in sys.argv[2:]}))
    elif command == "walk":
        folder = sys.argv[2]
        paths = sorted(os.path.join(folder, name) for name in os.listdir(folder))
        start = time.perf_counter()
        count = walk(paths, "--tags" not in sys.argv[3:])
        print(count, time.perf_counter() - start)
    else:
        sys.exit("unknown command " + command)


if __name__ == "__main__":
    main()
