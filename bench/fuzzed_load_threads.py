#!/usr/bin/env python3
"""Threads of MyrtaskServerUI after a fuzzed load, beside its own count before the load.

Starts the program with a fresh data folder and one share without a password, then runs workers
that for the given time send mixed, partly malformed requests: sessions that log in and send
LOAD_ITEMS (good, missing, too long, hostile and control-character ids, watched or not),
INIT_PLAYBACK, CANCEL_ITEM_LOAD and garbage; JSON calls; and plain GETs of every handler. Prints
the thread count before (the baseline), at the peak and every 15 s for 90 s after the load: the
pools end threads idle for 60 s, so the count is back near the baseline by then.
Usage: bench/fuzzed_load_threads.py <MyrtaskServerUI> [seconds=150] [workers=6]
"""
import collections, json, os, random, shutil, socket, ssl, struct, subprocess, sys, tempfile, threading, time, zlib, base64, http.client

def free_port():
    while True:
        p = random.randint(20000, 60000)
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", p)); return p
            except OSError:
                pass

def ctx():
    c = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT); c.check_hostname = False; c.verify_mode = ssl.CERT_NONE; return c

def threads_by_name(pid):
    names = collections.Counter()
    for t in os.listdir(f"/proc/{pid}/task"):
        try:
            names[open(f"/proc/{pid}/task/{t}/comm").read().strip()] += 1
        except OSError:
            pass
    return names

def frame(payload):
    n = len(payload); head = b"\x82"
    if n < 126: head += bytes([0x80 | n])
    elif n < 65536: head += bytes([0x80 | 126]) + struct.pack(">H", n)
    else: head += bytes([0x80 | 127]) + struct.pack(">Q", n)
    return head + b"\0\0\0\0" + payload

class Session:
    def __init__(self, port):
        raw = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.sock = ctx().wrap_socket(raw)
        self.sock.sendall(b"GET /korvel-link HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          b"Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n")
        reply = b""
        while b"\r\n\r\n" not in reply:
            chunk = self.sock.recv(4096)
            if not chunk: raise RuntimeError("no upgrade")
            reply += chunk
        self.sock.sendall(frame(b"Korvellink 1.0;"))
        self.deflater = zlib.compressobj(6, zlib.DEFLATED, 15)
        self.send("hello", "urn:korvel-link-internal:hello", '{"clientInfo":{"clientId":"fuzz%d","deviceName":"d","version":3.5}}\n' % random.randint(0, 5))
    def send(self, mid, urn, body):
        record = b""
        for f in (mid.encode(), urn.encode(), body.encode()):
            record += struct.pack("<I", len(f)) + f
        block = self.deflater.compress(record) + self.deflater.flush(zlib.Z_SYNC_FLUSH)
        self.sock.sendall(frame(b"\x01" + struct.pack("<I", len(block)) + block))
    def drain(self, seconds):
        self.sock.settimeout(seconds)
        try:
            while self.sock.recv(65536): pass
        except Exception:
            pass
    def close(self):
        try: self.sock.close()
        except Exception: pass

LOADER = "urn:korvel-link:com.ombrik.v2.item-loader"
PLAYBACK = "urn:korvel-link:com.ombrik.v2.playback-service"

def random_id():
    rel = random.choice(["", "clip0.mkv", "sub", "sub/clip1.mp4", "x" * 300, "../etc", "a\r\nb.mkv", "missing.mkv", "%s" % random.random()])
    return json.dumps({"loaderId": "FileSystemLoader", "properties": {"Share": random.choice(["share", "nope"]), "RelativePath": rel}})

def session_work(port):
    s = Session(port)
    try:
        s.send("login", "urn:korvel-link:com.ombrik.v2.authentication", '{"type":"LOGIN","userName":"","password":""}')
        for i in range(random.randint(1, 8)):
            k = random.random()
            if k < 0.5:
                body = {"type": "LOAD_ITEMS", "properties": {"LoadChildren": True, "ChildrenDetailsLoadPolicy": random.choice([0, 1, 2])}}
                if random.random() < 0.8: body["itemId"] = random_id()
                if random.random() < 0.3: body["watchResult"] = True
                s.send("l%d" % i, LOADER, json.dumps(body))
            elif k < 0.7:
                s.send("p%d" % i, PLAYBACK, json.dumps({"type": "INIT_PLAYBACK", "request": {"itemId": random_id()}}))
            elif k < 0.8:
                s.send("c%d" % i, LOADER, json.dumps({"type": "CANCEL_ITEM_LOAD", "requestId": "l%d" % (i - 1)}))
            else:
                s.send("g%d" % i, random.choice([LOADER, PLAYBACK, "urn:x"]), random.choice(["{", "[]", '{"type": 5}', "\x00" * 10]))
        s.drain(random.uniform(0.05, 1.5))
    finally:
        s.close()

def http_work(port):
    c = http.client.HTTPSConnection("127.0.0.1", port, context=ctx(), timeout=10)
    try:
        k = random.random()
        if k < 0.5:
            body = random.choice([b"{}", b"garbage", json.dumps({"method": random.choice(["initPlayback", "GetServerState", "closePlayback", "x"]), "params": {"itemId": random_id()}, "clientInfo": {"verification": "0"}}).encode()])
            c.request("POST", "/json-1.0", body=body)
        else:
            c.request("GET", random.choice(["/", "/presence", "/verify", "/live-transcoding/playlist/s/x.m3u8", "/live-transcoding/segment/a/b/c.ts", "/nothing", "/itemDownload?clientId=x&userName=&password=&clientVersion=1"]))
        c.getresponse().read()
    finally:
        c.close()

def worker(port, end, errors):
    while time.time() < end:
        try:
            (session_work if random.random() < 0.6 else http_work)(port)
        except Exception as e:
            errors[type(e).__name__] += 1

def main():
    program = sys.argv[1]
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 150
    workers = int(sys.argv[3]) if len(sys.argv) > 3 else 6
    work = tempfile.mkdtemp()
    port, local_port = free_port(), free_port()
    data = os.path.join(work, ".local/share/MyrtaskServer")
    os.makedirs(data)
    videos = os.path.join(work, "Videos"); os.makedirs(videos + "/sub")
    for i, name in enumerate(["clip0.mkv", "sub/clip1.mp4"]):
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=duration=2:size=160x120:rate=10", "-c:v", "libx264", "-pix_fmt", "yuv420p", os.path.join(videos, name)], check=True)
    with open(data + "/Application.prefs", "w") as f:
        f.write(f'"UseCustomInitialPort": true, "InitialPort": {port}, "ExternalAccess": false, "PortMapping": false, '
                '"TrackerConfigurationHost": "127.0.0.1:1", "ReachabilityServiceHost": "127.0.0.1"')
    bookmark = base64.b64encode((videos + "/").encode()).decode()
    with open(data + "/Sharing.prefs", "w") as f:
        f.write('"sharedFolders": [{"id": "share", "displayName": "Videos", "bookmarkData": {"__type__": "buffer", "mimeType": "", "value": "%s"}}], "multiUserMode": false, "singleUserPassword": ""' % bookmark)
    env = dict(os.environ, HOME=work, XDG_DATA_HOME="", XDG_CACHE_HOME="", MYRTASK_LOCAL_PORT=str(local_port))
    server = subprocess.Popen([program], env=env, stdout=open(work + "/out.txt", "w"), stderr=subprocess.STDOUT)
    try:
        for _ in range(1200):
            try:
                http_work(port); break
            except OSError:
                time.sleep(0.05)
        time.sleep(3)
        pid = server.pid
        before = threads_by_name(pid)
        errors = collections.Counter()
        end = time.time() + seconds
        ws = [threading.Thread(target=worker, args=(port, end, errors)) for _ in range(workers)]
        for w in ws: w.start()
        peak = collections.Counter()
        while any(w.is_alive() for w in ws):
            now = threads_by_name(pid)
            if sum(now.values()) > sum(peak.values()): peak = now
            time.sleep(0.2)
        print(f"{workers} workers of fuzzed requests for {seconds:.0f} s (client-side errors: {dict(errors)})")
        print(f"  {'threads before (baseline)':44} {sum(before.values()):6}")
        print(f"  {'threads at the peak':44} {sum(peak.values()):6}")
        for t in range(0, 91, 15):
            print(f"  {'threads ' + str(t) + ' s after':44} {sum(threads_by_name(pid).values()):6}")
            sys.stdout.flush()
            if t < 90:
                time.sleep(15)
    finally:
        server.terminate()
        try: server.wait(30)
        except subprocess.TimeoutExpired: server.kill(); server.wait()
        shutil.rmtree(work, ignore_errors=True)

main()
