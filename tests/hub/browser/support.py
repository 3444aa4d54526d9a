"""What the hub's browser tests share: a headless Chromium that cannot
reach beyond this machine, the real lumenvale-hub on a loopback port, fake
nodes on its control channel, fragmented-MP4 media made by FFmpeg, and a
stand-in server for the parts of the hub a test needs to script.

Every wait is bounded; nothing leaves the loopback interface.
"""
import base64
import hashlib
import http.server
import json
import os
import re
import shutil
import socket
import socketserver
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
import programs  # noqa: E402

SKIP = 77  # ctest's SKIP_RETURN_CODE for these tests

CHROMIUM = shutil.which("chromium") or "/usr/bin/chromium"
CHROMEDRIVER = shutil.which("chromedriver") or "/usr/bin/chromedriver"
FFMPEG = shutil.which("ffmpeg") or "/usr/bin/ffmpeg"


def missing_tools(need_ffmpeg=False):
    """Why the browser tests cannot run here, or None."""
    tools = [(CHROMIUM, "chromium"), (CHROMEDRIVER, "chromium-driver")]
    if need_ffmpeg:
        tools.append((FFMPEG, "ffmpeg"))
    for path, package in tools:
        if not os.access(path, os.X_OK):
            return "%s is missing (Debian package %s; scripts/deps installs it)" % (path, package)
    try:
        import selenium  # noqa: F401
    except ImportError:
        return "python3-selenium is missing for %s (scripts/deps installs it)" % sys.executable
    return None


def main(args, need_ffmpeg=False):
    """Runs the tests of the calling module:
    <path of lumenvale-hub> [--stream <path of lumenvale-stream>] [TestClass ...]"""
    why = missing_tools(need_ffmpeg)
    if why:
        print("SKIPPED: these browser tests cannot run here: " + why)
        sys.exit(SKIP)
    rest = sys.argv[1:]
    if not rest:
        print("usage: %s <path of lumenvale-hub> [--stream <path of lumenvale-stream>] [TestClass ...]" % sys.argv[0])
        sys.exit(2)
    args["hub"] = rest.pop(0)
    if rest[:1] == ["--stream"] and len(rest) >= 2:
        args["stream"] = rest[1]
        rest = rest[2:]
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


wait_for = programs.wait_for


# --- the browser ---------------------------------------------------------------

def chromium(reach=()):
    """A headless Chromium driven by chromedriver. It resolves no name and
    routes anything but loopback to a closed local port, so that neither a
    page nor the browser's own background services reach the network.
    `reach` names the addresses of a test's own hosts (inside network
    namespaces that the test made) that pages may load from directly."""
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    # Chromium's sandbox refuses to start as root.
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    if reach:
        options.add_argument("--proxy-bypass-list=" + ";".join(reach))
    for arg in ("--headless=new", "--disable-dev-shm-usage", "--disable-gpu",
                "--window-size=1280,900", "--no-first-run", "--no-default-browser-check",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--disable-default-apps", "--disable-extensions", "--disable-domain-reliability",
                "--disable-client-side-phishing-detection", "--metrics-recording-only",
                "--disable-features=Translate,OptimizationHints,MediaRouter,AutofillServerCommunication",
                "--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1" + "".join(
                    " , EXCLUDE " + host for host in reach),
                "--proxy-server=127.0.0.1:9"):
        options.add_argument(arg)
    profile = tempfile.mkdtemp(prefix="lv-chromium-")
    options.add_argument("--user-data-dir=" + profile)
    driver = webdriver.Chrome(service=Service(CHROMEDRIVER, log_output=subprocess.DEVNULL), options=options)
    driver.set_page_load_timeout(20)
    driver.set_script_timeout(20)
    original_quit = driver.quit

    def quit_and_clean():
        try:
            original_quit()
        finally:
            shutil.rmtree(profile, ignore_errors=True)

    driver.quit = quit_and_clean
    return driver


def png_colours(png):
    """The number of distinct colours in a PNG screenshot (8-bit RGB or RGBA,
    as Chromium writes them), counted on a sample of its pixels."""
    if png[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("not a PNG")
    pos, idat, width, height, kind = 8, b"", 0, 0, 0
    while pos < len(png):
        length, tag = struct.unpack(">I4s", png[pos:pos + 8])
        data = png[pos + 8:pos + 8 + length]
        if tag == b"IHDR":
            width, height, depth, kind = struct.unpack(">IIBB", data[:10])
            if depth != 8 or kind not in (2, 6):
                raise ValueError("unexpected PNG format %d/%d" % (depth, kind))
        elif tag == b"IDAT":
            idat += data
        pos += 12 + length
    channels = 3 if kind == 2 else 4
    raw = zlib.decompress(idat)
    stride = width * channels
    previous = bytearray(stride)
    colours = set()
    for y in range(height):
        start = y * (stride + 1)
        kind_of_filter, line = raw[start], bytearray(raw[start + 1:start + 1 + stride])
        for x in range(stride):
            left = line[x - channels] if x >= channels else 0
            up = previous[x]
            corner = previous[x - channels] if x >= channels else 0
            if kind_of_filter == 1:
                line[x] = (line[x] + left) & 0xFF
            elif kind_of_filter == 2:
                line[x] = (line[x] + up) & 0xFF
            elif kind_of_filter == 3:
                line[x] = (line[x] + (left + up) // 2) & 0xFF
            elif kind_of_filter == 4:
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                line[x] = (line[x] + (left if pa <= pb and pa <= pc else up if pb <= pc else corner)) & 0xFF
        previous = line
        if y % 8 == 0:
            for x in range(0, width, 8):
                colours.add(bytes(line[x * channels:x * channels + 3]))
    return len(colours)


# --- the hub and its nodes -------------------------------------------------------

class HubProcess:
    """lumenvale-hub on an ephemeral loopback port, its log in a file."""

    def __init__(self, path, *args):
        self.dir = tempfile.mkdtemp(prefix="lv-pages-")
        self.log_path = os.path.join(self.dir, "hub.log")
        self.log = open(self.log_path, "wb")
        self.proc = subprocess.Popen(
            [path, "-http", "127.0.0.1:0", "-discovery", "", "-addr", "127.0.0.1",
             "-state", os.path.join(self.dir, "state.json"), *args],
            stdout=self.log, stderr=self.log)
        found = wait_for(lambda: re.search(rb"HTTP 127\.0\.0\.1:(\d+)", self.read_log()))
        if not found:
            self.stop()
            raise AssertionError("the hub did not start: %r" % self.read_log())
        self.port = int(found.group(1))
        self.base = "http://127.0.0.1:%d" % self.port

    def read_log(self):
        with open(self.log_path, "rb") as f:
            return f.read()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()
        shutil.rmtree(self.dir, ignore_errors=True)


def http_request(method, url, body=None, headers=None, timeout=10):
    """(status, parsed JSON or raw bytes, headers) of one request."""
    data = None if body is None else json.dumps(body).encode()
    request = urllib.request.Request(url, data=data, method=method, headers=dict(headers or {}))
    if data is not None:
        request.add_header("Content-Type", "application/json")
    try:
        with urllib.request.urlopen(request, timeout=timeout) as response:
            status, raw, got = response.status, response.read(), response.headers
    except urllib.error.HTTPError as e:
        status, raw, got = e.code, e.read(), e.headers
    try:
        return status, json.loads(raw), got
    except ValueError:
        return status, raw, got


def ws_accept(key):
    return base64.b64encode(hashlib.sha1((key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()).digest()).decode()


def ws_frame(opcode, payload, mask=False):
    header = bytes([0x80 | opcode])
    n = len(payload)
    bit = 0x80 if mask else 0
    if n < 126:
        header += bytes([bit | n])
    elif n < 65536:
        header += bytes([bit | 126]) + struct.pack(">H", n)
    else:
        header += bytes([bit | 127]) + struct.pack(">Q", n)
    if not mask:
        return header + payload
    key = os.urandom(4)
    return header + key + bytes(b ^ key[i % 4] for i, b in enumerate(payload))


def ws_read_frame(read):
    """(opcode, payload) of the next frame; `read(n)` returns exactly n bytes."""
    b0, b1 = read(2)
    n = b1 & 0x7F
    if n == 126:
        n = struct.unpack(">H", read(2))[0]
    elif n == 127:
        n = struct.unpack(">Q", read(8))[0]
    key = read(4) if b1 & 0x80 else None
    payload = read(n)
    if key:
        payload = bytes(b ^ key[i % 4] for i, b in enumerate(payload))
    return b0 & 0x0F, payload


class FakeNode:
    """A node on the hub's control channel: greets, reports a status every
    second and answers pings, and keeps every message the hub sends."""

    def __init__(self, port, node_id, name, inputs=(), displays=(), status=None):
        self.id = node_id
        self.name = name
        self.inputs = list(inputs)
        self.displays = list(displays)
        self.status = dict(status or {})
        self.received = []
        self.lock = threading.Lock()
        self.stopped = threading.Event()
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall(("GET /ctl HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                           "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n" % (port, key)).encode())
        self.buffer = b""
        while b"\r\n\r\n" not in self.buffer:
            chunk = self.sock.recv(4096)
            if not chunk:
                raise ConnectionError("closed during the handshake")
            self.buffer += chunk
        head, _, self.buffer = self.buffer.partition(b"\r\n\r\n")
        if not head.startswith(b"HTTP/1.1 101"):
            raise ConnectionError("no upgrade: %r" % head)
        self.send({"type": "hello", "id": node_id, "name": name, "kind": "both", "ingest": "push",
                   "platform": "windows/amd64", "version": "0.6.7", "host": "lab-" + node_id,
                   "status": self.full_status(), "inputs": self.inputs, "displays": self.displays})
        # The roster learns the inputs and displays from a status.
        self.report()
        self.reader = threading.Thread(target=self.read_loop, daemon=True)
        self.reader.start()
        self.reporter = threading.Thread(target=self.report_loop, daemon=True)
        self.reporter.start()

    def full_status(self):
        status = {"streaming": False, "assignmentStateKnown": True, "sourceAssigned": False, "receiving": False,
                  "quality": 0}
        status.update(self.status)
        return status

    def send(self, message):
        data = ws_frame(0x1, json.dumps(message, ensure_ascii=False).encode(), mask=True)
        with self.lock:
            self.sock.sendall(data)

    def report(self, **status):
        """Changes the status and reports it at once."""
        self.status.update(status)
        self.send({"type": "status", "status": self.full_status(), "inputs": self.inputs,
                   "displays": self.displays})

    def report_loop(self):
        while not self.stopped.wait(1.0):
            try:
                self.report()
            except OSError:
                return

    def read(self, n):
        while len(self.buffer) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError("closed")
            self.buffer += chunk
        out, self.buffer = self.buffer[:n], self.buffer[n:]
        return out

    def read_loop(self):
        try:
            while not self.stopped.is_set():
                opcode, payload = ws_read_frame(self.read)
                if opcode == 0x9:
                    with self.lock:
                        self.sock.sendall(ws_frame(0xA, payload, mask=True))
                elif opcode == 0x1:
                    self.received.append(json.loads(payload))
                elif opcode == 0x8:
                    return
        except (EOFError, OSError, ValueError):
            return

    def messages(self, kind):
        return [m for m in list(self.received) if m.get("type") == kind]

    def close(self):
        self.stopped.set()
        try:
            # A close alone would wait for the reader's recv to end.
            self.sock.shutdown(socket.SHUT_RDWR)
            self.sock.close()
        except OSError:
            pass


def screen(input_id, name, primary=False, note=""):
    entry = {"id": input_id, "kind": "screen", "name": name, "w": 1920, "h": 1080}
    if primary:
        entry["primary"] = True
    if note:
        entry["note"] = note
    return entry


def audio(input_id, name, loopback=False, note=""):
    entry = {"id": input_id, "kind": "audio", "name": name}
    if loopback:
        entry["loopback"] = True
    if note:
        entry["note"] = note
    return entry


def display(display_id, name, primary=False):
    entry = {"id": display_id, "name": name, "x": 0, "y": 0, "w": 1920, "h": 1080}
    if primary:
        entry["primary"] = True
    return entry


# --- media ----------------------------------------------------------------------

def boxes(data):
    """(type, bytes) of every top-level MP4 box."""
    pos = 0
    while pos + 8 <= len(data):
        size, kind = struct.unpack(">I4s", data[pos:pos + 8])
        if size == 1:
            size = struct.unpack(">Q", data[pos + 8:pos + 16])[0]
        if size < 8 or pos + size > len(data):
            raise ValueError("broken box at %d" % pos)
        yield kind.decode("latin-1"), data[pos:pos + size]
        pos += size


def children(box):
    """(type, bytes) of the boxes inside a container box."""
    return boxes(box[8:])


def child(box, kind):
    return next((b for k, b in children(box) if k == kind), None)


def timescales(init):
    """{track id: timescale} of an initialisation segment."""
    moov = next(b for k, b in boxes(init) if k == "moov")
    scales = {}
    for kind, trak in children(moov):
        if kind != "trak":
            continue
        tkhd = child(trak, "tkhd")
        mdhd = child(child(trak, "mdia"), "mdhd")
        track = struct.unpack(">I", tkhd[20:24] if tkhd[8] == 0 else tkhd[28:32])[0]
        scales[track] = struct.unpack(">I", mdhd[20:24] if mdhd[8] == 0 else mdhd[28:32])[0]
    return scales


def fragment_start(fragment, scales):
    """The latest decode time of the tracks in a fragment, in seconds."""
    moof = next(b for k, b in boxes(fragment) if k == "moof")
    start = 0.0
    for kind, traf in children(moof):
        if kind != "traf":
            continue
        track = struct.unpack(">I", child(traf, "tfhd")[12:16])[0]
        tfdt = child(traf, "tfdt")
        decode = struct.unpack(">Q" if tfdt[8] == 1 else ">I", tfdt[12:20] if tfdt[8] == 1 else tfdt[12:16])[0]
        start = max(start, decode / float(scales[track]))
    return start


class Clip:
    """A fragmented MP4 made by FFmpeg, cut the way the hub sends it to a
    browser: the MIME type, the initialisation segment and one fragment per
    keyframe interval."""

    def __init__(self, seconds=6, fps=25, gop=5, with_audio=True, size="640x360", stream_tool=None,
                 kept_per_second=None):
        """FFmpeg's own MP4 muxer, or with `stream_tool` (lumenvale-stream)
        the project's: FFmpeg's MPEG-TS packed into FVEA as a source node
        does, then muxed as a receiver does (one fragment per picture).
        `kept_per_second` (with `stream_tool`) keeps only the first that
        many pictures of every second, as a busy computer that captures
        fewer pictures than asked for sends them; `fragment_times` then
        says when each fragment is due."""
        work = tempfile.mkdtemp(prefix="lv-clip-")
        path = os.path.join(work, "clip.mp4")
        command = [FFMPEG, "-hide_banner", "-loglevel", "error", "-nostdin",
                   "-f", "lavfi", "-i", "testsrc2=size=%s:rate=%d" % (size, fps)]
        if with_audio:
            command += ["-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000"]
        if kept_per_second:
            command += ["-vf", "select=lt(mod(n\\,%d)\\,%d)" % (fps, kept_per_second), "-fps_mode", "vfr"]
        command += ["-t", str(seconds), "-c:v", "libx264", "-profile:v", "baseline", "-pix_fmt", "yuv420p",
                    "-g", str(gop), "-keyint_min", str(gop), "-sc_threshold", "0", "-bf", "0"]
        if with_audio:
            command += ["-c:a", "aac", "-b:a", "64k"]
        if stream_tool:
            command += ["-f", "mpegts", os.path.join(work, "clip.ts")]
        else:
            command += ["-movflags", "frag_keyframe+empty_moov+default_base_moof", "-f", "mp4", path]
        try:
            subprocess.run(command, check=True, timeout=120)
            if stream_tool:
                width, height = size.split("x")
                with open(os.path.join(work, "clip.ts"), "rb") as ts, open(os.path.join(work, "clip.fvea"), "wb") as fv:
                    subprocess.run([stream_tool, "ts2fvea", "-width", width, "-height", height, "-fps", str(fps)],
                                   stdin=ts, stdout=fv, stderr=subprocess.DEVNULL, check=True, timeout=60)
                with open(os.path.join(work, "clip.fvea"), "rb") as fv, open(path, "wb") as mp4:
                    subprocess.run([stream_tool, "fvea2mp4"], stdin=fv, stdout=mp4, stderr=subprocess.DEVNULL,
                                   check=True, timeout=60)
            with open(path, "rb") as f:
                data = f.read()
        finally:
            shutil.rmtree(work, ignore_errors=True)
        init, fragments, current = b"", [], b""
        for kind, box in boxes(data):
            if kind in ("ftyp", "moov"):
                init += box
            elif kind == "moof":
                current = box
            elif kind == "mdat" and current:
                fragments.append(current + box)
                current = b""
        avcc = init.find(b"avcC")
        codec = "avc1.%02X%02X%02X" % tuple(init[avcc + 5:avcc + 8])
        codecs = codec + (",mp4a.40.2" if with_audio else "")
        self.mime = 'video/mp4; codecs="%s"' % codecs
        self.init = init
        self.fragments = fragments
        self.fragment_seconds = float(seconds) / len(fragments)
        self.fragment_times = None
        if kept_per_second:
            scales = timescales(init)
            starts = [fragment_start(f, scales) for f in fragments]
            self.fragment_times = [t - starts[0] for t in starts]


# --- the stand-in ---------------------------------------------------------------

class StandIn:
    """A scripted server in front of the real hub: it passes pages and the
    roster through from the hub, keeps routes in memory behind the same API
    and access rule, sends change hints, and plays a Clip on /stream/{id}.

    Knobs, to be set before the page connects:
      password        the console password; changes without a log-in get 401,
                      and POST /api/login gives a session cookie for it
      refuse_changes  a 403 message for every change (remote, no password)
      backlog         fragments sent at once on connecting, then real time
      drop_after      seconds after which the first stream connection is cut
      refuse_for      seconds after the cut during which /stream answers 503
      loop            send the clip again, with a new TEXT and init, at its end
    """

    def __init__(self, hub_base, clip=None):
        self.hub_base = hub_base
        self.clip = clip
        self.password = None
        self.refuse_changes = None
        self.backlog = 0
        self.drop_after = None
        self.refuse_for = 0.0
        self.loop = True
        self.routes = {}
        self.changes = []
        self.logins = []
        self.sessions = set()
        self.stream_connections = 0
        self.page_sent = []
        self.refused_until = 0.0
        self.version = 0
        self.cond = threading.Condition()
        self.stopping = threading.Event()
        stand_in = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                stand_in.get(self)

            def do_PUT(self):
                stand_in.change(self, "PUT")

            def do_DELETE(self):
                stand_in.change(self, "DELETE")

            def do_POST(self):
                stand_in.login(self)

        class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
            daemon_threads = True

        self.server = Server(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.base = "http://127.0.0.1:%d" % self.port
        self.thread = threading.Thread(target=self.server.serve_forever, kwargs={"poll_interval": 0.1},
                                       daemon=True)
        self.thread.start()

    def stop(self):
        self.stopping.set()
        with self.cond:
            self.cond.notify_all()
        self.server.shutdown()
        self.server.server_close()

    def changed(self):
        with self.cond:
            self.version += 1
            self.cond.notify_all()

    # --- HTTP

    @staticmethod
    def reply(handler, status, body, content_type="application/json"):
        data = body if isinstance(body, bytes) else json.dumps(body, ensure_ascii=False).encode()
        handler.send_response(status)
        handler.send_header("Content-Type", content_type)
        handler.send_header("Content-Length", str(len(data)))
        handler.send_header("Cache-Control", "no-store")
        handler.end_headers()
        handler.wfile.write(data)

    def get(self, handler):
        path = handler.path.split("?", 1)[0]
        if path == "/api/routes":
            with self.cond:
                routes = [self.answer(r) for r in self.routes.values()]
            return self.reply(handler, 200, {"routes": routes})
        if path == "/api/events":
            return self.events(handler)
        if path.startswith("/stream/"):
            return self.stream(handler, urllib.request.unquote(path[len("/stream/"):]))
        # Everything else is the real hub's.
        status, body, headers = http_request("GET", self.hub_base + handler.path)
        if isinstance(body, (dict, list)):
            body = json.dumps(body, ensure_ascii=False).encode()
        self.reply(handler, status, body, headers.get("Content-Type", "application/octet-stream"))

    def answer(self, route):
        out = dict(route)
        out["sourceConnected"] = True
        out["bitrate"] = 2000000
        out["receivers"] = [dict(r, connected=False) for r in route.get("receivers", [])]
        return out

    def change(self, handler, method):
        length = int(handler.headers.get("Content-Length") or 0)
        raw = handler.rfile.read(length) if length else b""
        path = handler.path.split("?", 1)[0]
        if not path.startswith("/api/routes/"):
            return self.reply(handler, 404, {"error": "找不到"})
        route_id = urllib.request.unquote(path[len("/api/routes/"):])
        cookie = self.session_of(handler)
        self.changes.append({"method": method, "id": route_id, "authorization": handler.headers.get("Authorization"),
                             "cookie": cookie, "body": json.loads(raw) if raw else None})
        if self.password is not None:
            if cookie not in self.sessions:
                return self.reply(handler, 401, {"error": "請輸入中控台密碼", "needPassword": True})
        elif self.refuse_changes:
            return self.reply(handler, 403, {"error": self.refuse_changes})
        with self.cond:
            if method == "DELETE":
                if route_id not in self.routes:
                    return self.reply(handler, 404, {"error": "沒有這個廣播"})
                del self.routes[route_id]
                answer = {}
            else:
                route = json.loads(raw)
                route["id"] = route_id
                self.routes[route_id] = route
                answer = self.answer(route)
        self.changed()
        self.reply(handler, 200, answer)

    @staticmethod
    def session_of(handler):
        for part in (handler.headers.get("Cookie") or "").split(";"):
            name, _, value = part.strip().partition("=")
            if name == "lv_console":
                return value
        return None

    def login(self, handler):
        """POST /api/login as the hub answers it: the password once, a
        session cookie back."""
        length = int(handler.headers.get("Content-Length") or 0)
        raw = handler.rfile.read(length) if length else b""
        if handler.path.split("?", 1)[0] != "/api/login":
            return self.reply(handler, 404, {"error": "找不到"})
        given = (json.loads(raw) if raw else {}).get("password")
        self.logins.append(given)
        if self.password is None or given != self.password:
            return self.reply(handler, 403, {"error": "主控台密碼不對"})
        token = os.urandom(16).hex()
        self.sessions.add(token)
        data = json.dumps({"loggedIn": True}).encode()
        handler.send_response(200)
        handler.send_header("Content-Type", "application/json")
        handler.send_header("Content-Length", str(len(data)))
        handler.send_header("Set-Cookie", "lv_console=%s; Path=/; HttpOnly; SameSite=Strict" % token)
        handler.end_headers()
        handler.wfile.write(data)

    def events(self, handler):
        handler.send_response(200)
        handler.send_header("Content-Type", "text/event-stream")
        handler.send_header("Cache-Control", "no-store")
        handler.end_headers()
        handler.close_connection = True
        # Hints for the stand-in's own routes at once, and for the hub's
        # roster as soon as a look at it shows a change.
        seen, roster, quiet = -1, None, 0.0
        try:
            while not self.stopping.is_set():
                with self.cond:
                    self.cond.wait_for(lambda: self.version != seen or self.stopping.is_set(), timeout=0.25)
                    changed, seen = self.version != seen, self.version
                _, now, _ = http_request("GET", self.hub_base + "/api/state")
                changed = changed or now != roster
                roster = now
                quiet = 0.0 if changed else quiet + 0.25
                if changed or quiet >= 15:
                    handler.wfile.write(b"data: {}\n\n" if changed else b": keep-alive\n\n")
                    handler.wfile.flush()
                    quiet = 0.0
        except OSError:
            pass

    # --- the browser receiver's WebSocket

    def stream(self, handler, route_id):
        handler.close_connection = True
        if self.clip is None or time.monotonic() < self.refused_until:
            return self.reply(handler, 503, b"busy", "text/plain")
        if self.routes and route_id not in self.routes:
            return self.reply(handler, 404, b"no such route", "text/plain")
        key = handler.headers.get("Sec-WebSocket-Key")
        if not key or (handler.headers.get("Upgrade") or "").lower() != "websocket":
            return self.reply(handler, 400, b"not a websocket", "text/plain")
        handler.send_response(101)
        handler.send_header("Upgrade", "websocket")
        handler.send_header("Connection", "Upgrade")
        handler.send_header("Sec-WebSocket-Accept", ws_accept(key))
        handler.end_headers()
        handler.wfile.flush()
        self.stream_connections += 1
        first = self.stream_connections == 1
        sock = handler.connection
        closed = threading.Event()
        threading.Thread(target=self.drain, args=(handler, closed), daemon=True).start()
        started = time.monotonic()
        clip = self.clip
        first_pass = True
        try:
            while not closed.is_set() and not self.stopping.is_set():
                sock.sendall(ws_frame(0x1, json.dumps({"mime": clip.mime}).encode()))
                sock.sendall(ws_frame(0x2, clip.init))
                due = begun = time.monotonic()
                for index, fragment in enumerate(clip.fragments):
                    if index >= self.backlog or not first_pass:
                        if clip.fragment_times:
                            due = begun + clip.fragment_times[index]
                        else:
                            due += clip.fragment_seconds
                        if closed.wait(max(0.0, due - time.monotonic())) or self.stopping.is_set():
                            return
                    if first and self.drop_after is not None and time.monotonic() - started > self.drop_after:
                        self.refused_until = time.monotonic() + self.refuse_for
                        return
                    sock.sendall(ws_frame(0x2, fragment))
                first_pass = False
                if not self.loop:
                    closed.wait(30)
                    return
        except OSError:
            pass
        finally:
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def drain(self, handler, closed):
        """Reads what the page sends until the connection ends; anything
        but a ping, a pong or a close is kept in page_sent."""
        def read(n):
            data = b""
            while len(data) < n:
                chunk = handler.rfile.read(n - len(data))
                if not chunk:
                    raise EOFError
                data += chunk
            return data
        try:
            while True:
                opcode, payload = ws_read_frame(read)
                if opcode == 0x8:
                    break
                if opcode not in (0x9, 0xA):
                    self.page_sent.append((opcode, payload))
        except (EOFError, OSError, ValueError):
            pass
        closed.set()


class LiveSource:
    """A source pushing to a hub's ingest port as a node does: FFmpeg's
    test pattern and tone in real time, made FVEA by lumenvale-stream."""

    def __init__(self, stream_tool, port, size=(640, 360), fps=25, ticket=""):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        if ticket:
            # The ticket preamble: "LVTK", the ticket's length in one byte, the ticket.
            self.sock.sendall(b"LVTK" + bytes([len(ticket)]) + ticket.encode())
        self.ffmpeg = subprocess.Popen(
            [FFMPEG, "-hide_banner", "-loglevel", "error", "-nostdin", "-re",
             "-f", "lavfi", "-i", "testsrc2=size=%dx%d:rate=%d" % (size[0], size[1], fps),
             "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000",
             "-t", "120", "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency",
             "-profile:v", "baseline", "-pix_fmt", "yuv420p", "-g", str(fps), "-bf", "0",
             "-c:a", "aac", "-b:a", "64k", "-f", "mpegts", "-"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.packer = subprocess.Popen(
            [stream_tool, "ts2fvea", "-width", str(size[0]), "-height", str(size[1]), "-fps", str(fps)],
            stdin=self.ffmpeg.stdout, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.ffmpeg.stdout.close()
        self.sent = 0
        self.thread = threading.Thread(target=self.pump, daemon=True)
        self.thread.start()

    def pump(self):
        try:
            while True:
                chunk = self.packer.stdout.read1(65536)
                if not chunk:
                    return
                self.sock.sendall(chunk)
                self.sent += len(chunk)
        except (OSError, ValueError):
            return

    def stop(self):
        for proc in (self.ffmpeg, self.packer):
            if proc.poll() is None:
                proc.terminate()
        for proc in (self.ffmpeg, self.packer):
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()
        self.thread.join(timeout=10)
        self.packer.stdout.close()
