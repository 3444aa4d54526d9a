#!/usr/bin/env python3
"""lumenvale-hub against hostile peers on loopback, as a program.

    hostile_peers.py <path of lumenvale-hub> [TestClass ...]

Every peer is a raw socket, so the test decides exactly what goes on the
wire, which source address it comes from (127.0.0.2, 127.0.0.3, ... stand
for other computers) and whether pings are answered. Every wait is bounded.
"""
import base64
import json
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import programs  # noqa: E402

HUB = None


def wait_for(condition, limit=10.0):
    return programs.wait_for(condition, limit, 0.02)


class HubProcess:
    """lumenvale-hub on an ephemeral loopback port, its log in a file."""

    def __init__(self, *args):
        self.dir = tempfile.mkdtemp(prefix="lv-hostile-")
        self.log_path = os.path.join(self.dir, "hub.log")
        self.state = os.path.join(self.dir, "state.json")
        self.log = open(self.log_path, "wb")
        self.proc = subprocess.Popen(
            [HUB, "-http", "127.0.0.1:0", "-discovery", "", "-addr", "127.0.0.1", "-state", self.state, *args],
            stdout=self.log, stderr=self.log)
        found = wait_for(lambda: re.search(rb"HTTP 127\.0\.0\.1:(\d+)", self.read_log()))
        if not found:
            self.stop()
            raise AssertionError("the hub did not start: %r" % self.read_log())
        self.port = int(found.group(1))

    def read_log(self):
        with open(self.log_path, "rb") as f:
            return f.read()

    def alive(self):
        return self.proc.poll() is None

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


def connect(port, source="127.0.0.1", timeout=10.0):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.settimeout(timeout)
    s.bind((source, 0))
    s.connect(("127.0.0.1", port))
    return s


def http_get(port, path, source="127.0.0.1"):
    """(status, body) of one GET, or (None, error text)."""
    try:
        s = connect(port, source)
        with s:
            s.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n\r\n" % (path, port)).encode())
            data = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
    except OSError as e:
        return None, str(e)
    head, _, body = data.partition(b"\r\n\r\n")
    match = re.match(rb"HTTP/1\.1 (\d+)", head)
    return (int(match.group(1)) if match else None), body


class WsPeer:
    """A control-channel client speaking raw frames."""

    def __init__(self, port, source="127.0.0.1", timeout=10.0):
        self.sock = connect(port, source, timeout)
        self.lock = threading.Lock()
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall(("GET /ctl HTTP/1.1\r\nHost: hub\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                           "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n" % key).encode())
        self.buffer = b""
        while b"\r\n\r\n" not in self.buffer:
            chunk = self.sock.recv(4096)
            if not chunk:
                raise ConnectionError("closed during the handshake: %r" % self.buffer)
            self.buffer += chunk
        head, _, self.buffer = self.buffer.partition(b"\r\n\r\n")
        if not head.startswith(b"HTTP/1.1 101"):
            raise ConnectionError("no upgrade: %r" % head)

    def send_frame(self, opcode, payload):
        mask = os.urandom(4)
        header = bytes([0x80 | opcode])
        n = len(payload)
        if n < 126:
            header += bytes([0x80 | n])
        elif n < 65536:
            header += bytes([0x80 | 126]) + struct.pack(">H", n)
        else:
            header += bytes([0x80 | 127]) + struct.pack(">Q", n)
        masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        with self.lock:
            self.sock.sendall(header + mask + masked)

    def send_text(self, text):
        self.send_frame(0x1, text.encode() if isinstance(text, str) else text)

    def send_json(self, value):
        self.send_text(json.dumps(value, ensure_ascii=False))

    def _read(self, n):
        while len(self.buffer) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError("closed")
            self.buffer += chunk
        out, self.buffer = self.buffer[:n], self.buffer[n:]
        return out

    def read_frame(self):
        b0, b1 = self._read(2)
        n = b1 & 0x7F
        if n == 126:
            n = struct.unpack(">H", self._read(2))[0]
        elif n == 127:
            n = struct.unpack(">Q", self._read(8))[0]
        return b0 & 0x0F, self._read(n)

    def read_json(self, answer_pings=True):
        """The next text message; None once the hub closes."""
        try:
            while True:
                opcode, payload = self.read_frame()
                if opcode == 0x1:
                    return json.loads(payload)
                if opcode == 0x9 and answer_pings:
                    self.send_frame(0xA, payload)
                if opcode == 0x8:
                    return None
        except (EOFError, OSError):
            return None

    def closed(self, limit=10.0):
        """Whether the hub ends the connection within `limit` (pings are not answered)."""
        self.sock.settimeout(limit)
        try:
            while True:
                opcode, _ = self.read_frame()
                if opcode == 0x8:
                    return True
        except EOFError:
            return True
        except socket.timeout:
            return False
        except OSError:
            return True

    def close(self):
        self.sock.close()


def hello(node_id, **fields):
    msg = {"type": "hello", "id": node_id, "name": "教室 " + node_id, "kind": "both", "ingest": "push",
           "platform": "windows/amd64", "version": "0.6.7", "host": "lab-" + node_id}
    msg.update(fields)
    return msg


def online(hub, node_id):
    status, body = http_get(hub.port, "/api/nodes/%s/online" % node_id)
    return status == 200 and json.loads(body).get("online") is True


class HubCase(unittest.TestCase):
    args = ()

    def setUp(self):
        self.hub = HubProcess(*self.args)

    def tearDown(self):
        self.hub.stop()

    def peer(self, source="127.0.0.1"):
        peer = WsPeer(self.hub.port, source)
        self.addCleanup(peer.close)
        return peer

    def assertServes(self, source, node_id):
        """A normal client from `source`: the API answers and a greeting is welcomed."""
        status, body = http_get(self.hub.port, "/api/info", source)
        self.assertEqual(status, 200, body)
        peer = self.peer(source)
        peer.send_json(hello(node_id))
        self.assertEqual((peer.read_json() or {}).get("type"), "welcome")
        return peer


class ConnectionExhaustion(HubCase):
    def test_idle_connections_from_one_address_leave_room_for_others(self):
        # More than the hub's whole connection limit, all from one address
        # and all silent.
        idle = []
        try:
            for _ in range(1100):
                try:
                    idle.append(connect(self.hub.port, "127.0.0.1"))
                except OSError:
                    break
            self.assertGreaterEqual(len(idle), 1000)
            # Others are served while they are held...
            for n, source in enumerate(["127.0.0.2", "127.0.0.3"]):
                self.assertServes(source, "pc-%d" % n).close()
            # ...and the held ones are let go long before a request's 30 s.
            start = time.monotonic()
            for s in idle:
                s.settimeout(max(0.1, 15 - (time.monotonic() - start)))
                try:
                    while s.recv(4096):
                        pass
                except socket.timeout:
                    self.fail("an idle connection is still open after %.1f s" % (time.monotonic() - start))
                except OSError:
                    pass
        finally:
            for s in idle:
                s.close()
        # The address that held them is served again afterwards.
        self.assertServes("127.0.0.1", "pc-local").close()
        self.assertTrue(self.hub.alive())


class Takeover(HubCase):
    def test_a_node_on_line_elsewhere_is_not_taken_over_while_it_answers(self):
        victim = self.peer("127.0.0.2")
        victim.send_json(hello("pc-7"))
        self.assertEqual(victim.read_json()["type"], "welcome")
        answering = threading.Event()
        answering.set()
        stop = threading.Event()

        def answer_pings():
            victim.sock.settimeout(0.2)
            while not stop.is_set():
                try:
                    opcode, payload = victim.read_frame()
                except socket.timeout:
                    continue
                except (EOFError, OSError):
                    return
                if opcode == 0x9 and answering.is_set():
                    victim.send_frame(0xA, payload)

        reader = threading.Thread(target=answer_pings)
        reader.start()
        try:
            intruder = self.peer("127.0.0.3")
            intruder.send_json(hello("pc-7"))
            answer = intruder.read_json()
            self.assertEqual(answer["type"], "error")
            self.assertEqual(answer["message"], "這個 id 的節點已從其他位址上線，拒絕接手")
            self.assertTrue(intruder.closed())
            self.assertTrue(online(self.hub, "pc-7"))
            self.assertTrue(wait_for(lambda: b"127.0.0.3" in self.hub.read_log()))

            # A node whose old session no longer answers is taken over from
            # its new address, and the log names both.
            answering.clear()
            successor = self.peer("127.0.0.3")
            successor.send_json(hello("pc-7"))
            self.assertEqual(successor.read_json()["type"], "welcome")
            stop.set()
            reader.join()
            self.assertTrue(victim.closed())
            self.assertTrue(online(self.hub, "pc-7"))
            log = self.hub.read_log().decode()
            self.assertRegex(log, r"節點 pc-7 的連線由 127\.0\.0\.2:\d+ 換成 127\.0\.0\.3:\d+")
        finally:
            stop.set()
            reader.join()


class LogInjection(HubCase):
    def test_outside_text_in_the_log_is_escaped_and_cut(self):
        forged = "\n2026/12/15 06:00:00 [hub] 節點 forged 上線\x1b[2J\x00"
        peer = self.peer()
        peer.send_json(hello("pc-8", version="1.0" + forged))
        self.assertEqual(peer.read_json()["type"], "welcome")
        peer.close()
        long = self.peer()
        long.send_json(hello("pc-9", version="v" * 50000))
        self.assertEqual(long.read_json()["type"], "welcome")
        long.close()
        refused = self.peer()
        refused.send_json(hello("pc-x" + forged))
        self.assertEqual(refused.read_json()["type"], "error")
        self.assertTrue(wait_for(lambda: "節點 pc-9 離線" in self.hub.read_log().decode()))
        log = self.hub.read_log()
        self.assertNotIn(b"\x1b", log)
        self.assertNotIn(b"\x00", log)
        text = log.decode()
        for line in text.splitlines():
            self.assertRegex(line, r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[hub\] ")
            self.assertLess(len(line.encode()), 2048, line[:200])
        self.assertNotRegex(text, r"(?m)^2026/12/15 06:00:00 \[hub\] 節點 forged")
        self.assertIn("版本 1.0\\n2026/12/15", text)

    def test_a_peer_repeating_a_refused_greeting_gets_one_log_line(self):
        for _ in range(30):
            peer = self.peer("127.0.0.2")
            peer.send_json(hello("pc\u202e-evil"))
            self.assertEqual(peer.read_json()["type"], "error")
            peer.close()
        other = self.peer("127.0.0.3")
        other.send_json(hello("pc\u202e-evil"))
        self.assertEqual(other.read_json()["type"], "error")
        self.assertTrue(wait_for(lambda: b"127.0.0.3" in self.hub.read_log()))
        lines = [line for line in self.hub.read_log().decode().splitlines() if "的 hello" in line]
        self.assertEqual(len([line for line in lines if "127.0.0.2" in line]), 1, lines)
        self.assertEqual(len([line for line in lines if "127.0.0.3" in line]), 1, lines)


class RosterFill(HubCase):
    def test_made_up_ids_from_one_address_leave_room_for_every_other(self):
        welcomed = 0
        for n in range(200):
            peer = self.peer("127.0.0.2")
            try:
                peer.send_json(hello("fake-%d" % n))
                answer = peer.read_json() or {}
            finally:
                peer.close()
            if answer.get("type") == "welcome":
                welcomed += 1
            else:
                self.assertEqual(answer.get("message"), "這個位址新增的節點太多或太快，拒絕註冊")
        self.assertEqual(welcomed, 20)
        self.assertServes("127.0.0.3", "pc-real").close()


class StatusFlood(HubCase):
    def test_a_status_flood_ends_the_session_and_costs_little(self):
        peer = self.peer("127.0.0.2")
        peer.send_json(hello("pc-10"))
        self.assertEqual(peer.read_json()["type"], "welcome")
        status = json.dumps({"type": "status", "status": {"note": "x" * 200}})
        stop = threading.Event()

        def flood():
            try:
                for _ in range(20000):
                    if stop.is_set():
                        return
                    peer.send_text(status)
            except OSError:
                pass

        sender = threading.Thread(target=flood)
        sender.start()
        try:
            answer = peer.read_json()
            self.assertEqual((answer or {}).get("message"), "訊息太頻繁，連線結束")
        finally:
            stop.set()
            sender.join()
        self.assertTrue(wait_for(lambda: not online(self.hub, "pc-10")))
        self.assertServes("127.0.0.3", "pc-11").close()
        # One line for the flood, not one per message.
        self.assertEqual(self.hub.read_log().decode().count("訊息太頻繁"), 1)


# Numbers at and beyond the limits of every integer and floating type, in
# every position a message can hold one, before and after the greeting.
EXTREME_NUMBERS = ["1e309", "-1e400", "1e-400", "18446744073709551616", "9223372036854775808",
                   "-9223372036854775809", "340282366920938463463374607431768211456", "1" + "0" * 400,
                   "4.9e-324", "1.7976931348623157e308", "-0"]


class ExtremeNumbers(HubCase):
    args = ("-token", "class-secret")

    def messages(self):
        for number in EXTREME_NUMBERS:
            yield '{"type":"hello","id":"pc-n","mediaPort":%s,"token":"class-secret"}' % number
            yield '{"type":"status","status":{"bitrate":%s,"quality":%s}}' % (number, number)
            yield '{"type":"status","inputs":[{"id":"a","w":%s}],"displays":[{"id":"d","x":%s}]}' % (number, number)
            yield '{"type":"status","settings":{"fps":%s},"extra":[%s,{"n":%s}]}' % (number, number, number)
            yield '{"type":"hello","heartbeatSec":%s}' % number
            yield '[%s]' % number
            yield number

    def test_numbers_beyond_their_types_get_an_error_answer_and_the_hub_stays_up(self):
        for i, message in enumerate(self.messages()):
            # As the first message, then on a greeted session; each peer
            # from an address of its own, so no limit per address applies.
            first = self.peer("127.0.1.%d" % (i % 200 + 1))
            first.send_text(message)
            answer = first.read_json()
            self.assertTrue(self.hub.alive(), message)
            first.close()
            greeted = self.peer("127.0.2.%d" % (i % 200 + 1))
            greeted.send_json(hello("pc-n%d" % i, token="class-secret"))
            self.assertEqual(greeted.read_json()["type"], "welcome", message)
            greeted.send_text(message)
            greeted.send_json({"type": "dance"})
            answer = greeted.read_json()
            self.assertIsNotNone(answer, message)
            self.assertTrue(self.hub.alive(), message)
            greeted.close()
        self.assertEqual(http_get(self.hub.port, "/api/info")[0], 200)


if __name__ == "__main__":
    HUB = sys.argv[1]
    unittest.main(argv=[sys.argv[0], "-v", *sys.argv[2:]])
