#!/usr/bin/env python3
"""Memory and threads of MyrtaskServerUI under hostile input, beside its own figures before it.

Starts the program with a fresh data folder, then
  1. sends 20 JSON bombs (a JSON array of 7,000,000 zeros, 14 MB) to "/json-1.0" and 20
     session-protocol hellos holding the same array (a few KiB compressed), and prints resident
     memory before, at the peak and 15 s after;
  2. opens 90 sessions at once that each send one 15 MiB frame, and prints threads and resident
     memory before, at the peak and 90 s after (the pools' idle time is 60 s).
Usage: bench/hostile_peer_soak.py <MyrtaskServerUI>
"""
import http.client
import json
import os
import random
import shutil
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time
import zlib


def free_port():
    while True:
        port = random.randint(20000, 60000)
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
                return port
            except OSError:
                pass


def context():
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx


def status(pid):
    rss = threads = 0
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1]) // 1024
            elif line.startswith("Threads:"):
                threads = int(line.split()[1])
    return rss, threads


class Sampler:
    """Keeps the largest resident memory and thread count seen while it runs."""

    def __init__(self, pid):
        self.pid, self.rss, self.threads, self.done = pid, 0, 0, False
        self.thread = threading.Thread(target=self.run)
        self.thread.start()

    def run(self):
        while not self.done:
            rss, threads = status(self.pid)
            self.rss, self.threads = max(self.rss, rss), max(self.threads, threads)
            time.sleep(0.05)

    def stop(self):
        self.done = True
        self.thread.join()
        return self.rss, self.threads


def post_json(port, body):
    connection = http.client.HTTPSConnection("127.0.0.1", port, context=context(), timeout=60)
    try:
        connection.request("POST", "/json-1.0", body=body, headers={"Content-Type": "application/json"})
        return connection.getresponse().read()
    finally:
        connection.close()


def frame(payload):
    # A masked binary frame, as clients send them (mask zero keeps the payload as it is).
    n = len(payload)
    head = b"\x82"
    if n < 126:
        head += bytes([0x80 | n])
    elif n < 65536:
        head += bytes([0x80 | 126]) + struct.pack(">H", n)
    else:
        head += bytes([0x80 | 127]) + struct.pack(">Q", n)
    return head + b"\0\0\0\0" + payload


def session(port):
    raw = socket.create_connection(("127.0.0.1", port), timeout=60)
    sock = context().wrap_socket(raw)
    sock.sendall(b"GET /korvel-link HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 b"Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n")
    reply = b""
    while b"\r\n\r\n" not in reply:
        chunk = sock.recv(4096)
        if not chunk:
            raise RuntimeError("no upgrade")
        reply += chunk
    if not reply.startswith(b"HTTP/1.1 101"):
        raise RuntimeError(reply.split(b"\r\n")[0].decode())
    sock.sendall(frame(b"Korvellink 1.0;"))
    return sock


def hello_bomb(port, zeros):
    sock = session(port)
    record = b""
    for field in (b"hello-bomb", b"urn:korvel-link-internal:hello",
                  b'{"clientInfo":{"clientId":"bomb","pad":' + zeros + b"}}\n"):
        record += struct.pack("<I", len(field)) + field
    deflater = zlib.compressobj(6, zlib.DEFLATED, 15)
    block = deflater.compress(record) + deflater.flush(zlib.Z_SYNC_FLUSH)
    sock.sendall(frame(b"\x01" + struct.pack("<I", len(block)) + block))
    time.sleep(0.5)
    sock.close()


def big_frame(port, ready, go):
    try:
        sock = session(port)
        ready.release()
        go.wait()
        sock.sendall(frame(b"\x01" + b"\0" * (15 * 1024 * 1024)))
        time.sleep(2)
        sock.close()
    except Exception as exc:  # a refused or reset connection is a figure of its own
        ready.release()
        print("  session failed:", exc)


def main():
    program = sys.argv[1]
    work = tempfile.mkdtemp()
    port, local_port = free_port(), free_port()
    prefs = os.path.join(work, ".local/share/MyrtaskServer/Application.prefs")
    os.makedirs(os.path.dirname(prefs))
    with open(prefs, "w") as f:
        f.write(f'"UseCustomInitialPort": true, "InitialPort": {port}, "ExternalAccess": false, "PortMapping": false, '
                '"TrackerConfigurationHost": "127.0.0.1:1", "ReachabilityServiceHost": "127.0.0.1"')
    env = dict(os.environ, HOME=work, XDG_DATA_HOME="", XDG_CACHE_HOME="", MYRTASK_LOCAL_PORT=str(local_port))
    server = subprocess.Popen([program], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        for _ in range(1200):
            try:
                post_json(port, b"{}")
                break
            except OSError:
                time.sleep(0.05)
        pid = server.pid
        zeros = b"[" + b",".join([b"0"] * 7000000) + b"]"

        # Warm-up: ordinary calls, so the baseline holds what any request costs.
        for _ in range(20):
            post_json(port, b'{"method": "none"}')
        time.sleep(2)
        before, _ = status(pid)
        sampler = Sampler(pid)
        answers = set()
        for _ in range(20):
            answers.add(json.loads(post_json(port, zeros))["errorCode"])
            hello_bomb(port, zeros)
        peak, _ = sampler.stop()
        time.sleep(15)
        after, _ = status(pid)
        print(f"{'20 JSON bombs and 20 hello bombs (error codes ' + str(sorted(answers)) + ')':60}")
        print(f"  {'resident memory before (baseline)':44} {before:6} MiB")
        print(f"  {'resident memory at the peak':44} {peak:6} MiB")
        print(f"  {'resident memory 15 s after':44} {after:6} MiB  ({after - before:+} MiB)")

        rss0, threads0 = status(pid)
        ready, go = threading.Semaphore(0), threading.Event()
        sampler = Sampler(pid)
        clients = [threading.Thread(target=big_frame, args=(port, ready, go)) for _ in range(90)]
        for c in clients:
            c.start()
        for _ in clients:
            ready.acquire()
        go.set()
        for c in clients:
            c.join()
        rss1, threads1 = sampler.stop()
        time.sleep(90)
        rss2, threads2 = status(pid)
        print("90 sessions each sending one 15 MiB frame")
        print(f"  {'before (baseline)':44} {threads0:6} threads {rss0:6} MiB")
        print(f"  {'at the peak':44} {threads1:6} threads {rss1:6} MiB")
        print(f"  {'90 s after':44} {threads2:6} threads {rss2:6} MiB")
    finally:
        server.terminate()
        try:
            server.wait(30)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
