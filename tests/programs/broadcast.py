#!/usr/bin/env python3
"""A whole broadcast on loopback, with the shipped programs.

    broadcast.py <lumenvale-hub> <lumenvale-node> <lumenvale-stream>

The reference hub, one node that sends its test pattern with the real
FFmpeg, and two nodes that receive. The broadcast is created, changed and
removed through the hub's API; what a receiver gets is read from the
route's stream port and decoded by ffprobe, and the receivers play it in
the real FFplay (on Xvfb where it can be had, else with SDL's dummy
drivers). Nothing leaves this machine:
discovery is off and every address is 127.0.0.1. Every wait is bounded.
"""
import json
import os
import random
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import programs  # noqa: E402

HUB = NODE = STREAM = None
XVFB = None  # the display the receivers use, or None


def wait_for(condition, limit=15.0):
    return programs.wait_for(condition, limit, 0.1)


def free_port_block(size=8):
    """A run of free TCP ports, away from the ports the product uses."""
    for _ in range(50):
        first = random.randrange(41000, 59000)
        ok = True
        for port in range(first, first + size):
            with socket.socket() as s:
                try:
                    s.bind(("127.0.0.1", port))
                except OSError:
                    ok = False
                    break
        if ok:
            return first, first + size - 1
    raise AssertionError("no free block of ports on loopback")


def read_json(path):
    try:
        with open(path, encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


Program = programs.Program


def children_named(pid, name):
    """Processes called `name` whose parent is `pid`."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                stat = f.read()
        except OSError:
            continue
        comm = stat[stat.index("(") + 1:stat.rindex(")")]
        ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        if ppid == pid and comm == name:
            found.append(int(entry))
    return found


class Classroom:
    def __init__(self, with_player):
        self.dir = tempfile.mkdtemp(prefix="lv-broadcast-")
        self.ports = free_port_block()
        self.with_player = with_player
        self.hub = None
        self.nodes = {}
        self.start_hub()

    def start_hub(self):
        self.hub = Program([HUB, "-http", "127.0.0.1:0", "-discovery", "", "-addr", "127.0.0.1",
                            "-state", os.path.join(self.dir, "state.json"),
                            "-media-ports", "%d-%d" % self.ports],
                           os.path.join(self.dir, "hub.log"))
        found = wait_for(lambda: re.findall(r"HTTP 127\.0\.0\.1:(\d+)", self.hub.text()))
        if not found:
            raise AssertionError("the hub did not start:\n" + self.hub.text())
        self.port = int(found[-1])
        self.api = "http://127.0.0.1:%d" % self.port

    def restart_hub(self):
        self.hub.stop()
        # The nodes were told this port; the new hub takes it again.
        self.hub = Program([HUB, "-http", "127.0.0.1:%d" % self.port, "-discovery", "", "-addr", "127.0.0.1",
                            "-state", os.path.join(self.dir, "state.json"),
                            "-media-ports", "%d-%d" % self.ports],
                           os.path.join(self.dir, "hub.log"))

    def start_node(self, name, receiver):
        env = dict(os.environ)
        path = os.path.join(self.dir, name)
        os.makedirs(path, exist_ok=True)
        env.pop("DISPLAY", None)
        if receiver and self.with_player:
            env["LUMENVALE_PLAYER_WINDOWED"] = "1"
            env["LUMENVALE_PLAYER_STATS"] = "1"
            if XVFB:
                env["DISPLAY"] = XVFB
            else:
                # FFplay without a screen or a sound card still decodes and plays.
                env["SDL_VIDEODRIVER"] = "dummy"
                env["SDL_AUDIODRIVER"] = "dummy"
        ffmpeg = shutil.which("ffmpeg")
        args = [NODE, "-config", os.path.join(path, "node.json"), "-hub", "127.0.0.1:%d" % self.port,
                "-name", name, "-ffmpeg", ffmpeg]
        node = Program(args, os.path.join(path, "node.log"), env)
        config = wait_for(lambda: read_json(os.path.join(path, "node.json")))
        node.id = config["id"]
        self.nodes[name] = node
        return node

    def request(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.api + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=5) as r:
                return r.status, json.loads(r.read() or b"null")
        except urllib.error.HTTPError as e:
            return e.code, json.loads(e.read() or b"null")

    def online(self, node):
        try:
            status, answer = self.request("GET", "/api/nodes/%s/online" % node.id)
        except OSError:
            return False
        return status == 200 and answer.get("online")

    def route(self, route_id):
        try:
            status, answer = self.request("GET", "/api/routes")
        except OSError:
            return None
        if status != 200:
            return None
        for route in answer["routes"]:
            if route["id"] == route_id:
                return route
        return None

    def viewer_ticket(self, route_id):
        """The route's viewer ticket, which the hub gives its own computer."""
        status, answer = self.request("POST", "/api/routes/%s/ticket" % route_id)
        if status != 200:
            raise AssertionError("no viewer ticket: %d %r" % (status, answer))
        return answer["ticket"]

    def close(self):
        for node in self.nodes.values():
            node.stop()
        if self.hub:
            self.hub.stop()

    def logs(self):
        parts = ["--- hub\n" + self.hub.text()]
        for name, node in self.nodes.items():
            parts.append("--- %s\n%s" % (name, node.text()))
        return "\n".join(parts)


def read_stream(port, seconds, ticket):
    """The FVEA bytes a receiver gets from the stream port in `seconds`,
    presenting `ticket` as a node does (a ticket preamble: "LVTK", its
    length in one byte, the ticket)."""
    data = bytearray()
    end = time.monotonic() + seconds
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.sendall(b"LVTK" + bytes([len(ticket)]) + ticket.encode())
        while time.monotonic() < end:
            s.settimeout(max(0.1, end - time.monotonic()))
            try:
                chunk = s.recv(65536)
            except socket.timeout:
                break
            if not chunk:
                break
            data += chunk
    return bytes(data)


def probe(fvea_bytes, workdir):
    """ffprobe's view of the stream after the project's own fvea2mp4."""
    mp4 = subprocess.run([STREAM, "fvea2mp4"], input=fvea_bytes, capture_output=True, timeout=30)
    if mp4.returncode != 0:
        raise AssertionError("fvea2mp4 failed: %s" % mp4.stderr.decode("utf-8", "replace"))
    path = os.path.join(workdir, "received.mp4")
    with open(path, "wb") as f:
        f.write(mp4.stdout)
    out = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-show_entries",
                          "stream=codec_name,width,height,nb_read_frames,sample_rate", "-of", "json", path],
                         capture_output=True, timeout=60)
    if out.returncode != 0:
        raise AssertionError("ffprobe failed: %s" % out.stderr.decode("utf-8", "replace"))
    return json.loads(out.stdout)["streams"]


class BroadcastTest(unittest.TestCase):
    def setUp(self):
        self.room = Classroom(with_player=shutil.which("ffplay") is not None)
        self.addCleanup(self.dump_logs_on_failure)
        self.addCleanup(self.room.close)
        self.source = self.room.start_node("講台", receiver=False)
        self.left = self.room.start_node("左邊", receiver=True)
        self.right = self.room.start_node("右邊", receiver=True)
        for node in (self.source, self.left, self.right):
            self.assertTrue(wait_for(lambda: self.room.online(node)), "%s never came on line" % node.id)

    def dump_logs_on_failure(self):
        outcome = getattr(self, "_outcome", None)
        errors = getattr(outcome, "errors", None) or getattr(getattr(outcome, "result", None), "failures", [])
        if any(error for _, error in errors or []) or (outcome and not outcome.success):
            sys.stderr.write(self.room.logs()[-20000:])

    def put_route(self, **changes):
        body = {"name": "第一節", "source": self.source.id, "video": "", "audio": "",
                "settings": {"width": 640, "height": 360, "fps": 15, "bitrate": 800000},
                "receivers": [{"node": self.left.id, "display": "", "mode": ""},
                              {"node": self.right.id, "display": "", "mode": ""}],
                "on": True}
        body.update(changes)
        status, answer = self.room.request("PUT", "/api/routes/r1", body)
        self.assertEqual(status, 200, answer)
        return answer

    def ffplays(self, node):
        return children_named(node.proc.pid, "ffplay")

    def test_broadcast_reaches_receivers_changes_survives_a_hub_restart_and_stops(self):
        route = self.put_route()
        self.assertGreater(route["ingestPort"], 0)
        self.assertGreater(route["streamPort"], 0)

        # The source pushes, and a receiver on the stream port gets a stream that decodes.
        self.assertTrue(wait_for(lambda: (self.room.route("r1") or {}).get("sourceConnected"), 20),
                        "the source never connected")
        streams = probe(read_stream(route["streamPort"], 4, self.room.viewer_ticket("r1")), self.room.dir)
        kinds = {s["codec_name"]: s for s in streams}
        self.assertIn("h264", kinds)
        self.assertEqual((kinds["h264"]["width"], kinds["h264"]["height"]), (640, 360))
        self.assertGreater(int(kinds["h264"].get("nb_read_frames", 0)), 10)
        self.assertIn("aac", kinds)
        self.assertTrue(wait_for(lambda: (self.room.route("r1") or {}).get("bitrate", 0) > 0))

        if self.room.with_player:
            for node in (self.left, self.right):
                self.assertTrue(wait_for(lambda: self.ffplays(node), 20), "no FFplay under %s" % node.id)
            self.assertTrue(wait_for(lambda: all(r.get("connected") for r in
                                                 (self.room.route("r1") or {}).get("receivers", [{}])), 20))

        # New settings restart the source with them.
        starts = self.source.text().count("開始供流")
        self.put_route(settings={"width": 320, "height": 180, "fps": 15, "bitrate": 400000})
        self.assertTrue(wait_for(lambda: self.source.text().count("開始供流") > starts, 20),
                        "the source did not restart with the new settings")
        self.assertTrue(wait_for(lambda: (self.room.route("r1") or {}).get("sourceConnected"), 20))
        streams = probe(read_stream(route["streamPort"], 3, self.room.viewer_ticket("r1")), self.room.dir)
        video = [s for s in streams if s["codec_name"] == "h264"][0]
        self.assertEqual((video["width"], video["height"]), (320, 180))

        # After a hub restart the route comes back and the nodes resume it.
        self.room.restart_hub()
        self.assertTrue(wait_for(lambda: self.room.route("r1"), 20), "the route did not come back")
        self.assertTrue(wait_for(lambda: (self.room.route("r1") or {}).get("sourceConnected"), 40),
                        "the source did not resume after the hub restart")
        route = self.room.route("r1")
        streams = probe(read_stream(route["streamPort"], 3, self.room.viewer_ticket("r1")), self.room.dir)
        self.assertIn("h264", [s["codec_name"] for s in streams])

        # Removing the route stops everything it started.
        status, _ = self.room.request("DELETE", "/api/routes/r1")
        self.assertEqual(status, 200)
        self.assertTrue(wait_for(lambda: not children_named(self.source.proc.pid, "ffmpeg"), 15),
                        "FFmpeg still runs after the broadcast was removed")
        if self.room.with_player:
            for node in (self.left, self.right):
                self.assertTrue(wait_for(lambda: not self.ffplays(node), 15), "FFplay still runs")
        self.assertEqual(self.room.request("GET", "/api/routes")[1]["routes"], [])


def start_xvfb():
    if not shutil.which("Xvfb"):
        return None, None
    for number in range(140, 200):
        if os.path.exists("/tmp/.X11-unix/X%d" % number) or os.path.exists("/tmp/.X%d-lock" % number):
            continue
        proc = subprocess.Popen(["Xvfb", ":%d" % number, "-screen", "0", "1280x720x24", "-nolisten", "tcp"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if wait_for(lambda: os.path.exists("/tmp/.X11-unix/X%d" % number), 10):
            return ":%d" % number, proc
        proc.kill()
    return None, None


if __name__ == "__main__":
    HUB, NODE, STREAM = sys.argv[1:4]
    if not shutil.which("ffmpeg") or not shutil.which("ffprobe"):
        print("SKIP: ffmpeg and ffprobe are needed for a real broadcast")
        sys.exit(0)
    XVFB, xvfb = start_xvfb()
    if XVFB is None:
        print("note: no Xvfb here; FFplay runs with SDL's dummy drivers")
    try:
        result = unittest.main(argv=[sys.argv[0]] + sys.argv[4:], exit=False, verbosity=2).result
    finally:
        if xvfb:
            xvfb.kill()
            xvfb.wait(10)
    sys.exit(0 if result.wasSuccessful() else 1)
