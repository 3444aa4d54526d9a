#!/usr/bin/env python3
"""One run of the end-to-end latency benchmark, and the summary of several.

    run.py run --build DIR --out DIR --seconds N --mode NAME --hub-ns NS
               --source-ns NS --receiver-ns NS --hub-ip IP [--audio live|none|node]
    run.py analyse --build DIR RUN-DIR...
    run.py summary RESULT.json...

`run` is started by scripts/bench-latency inside the hub's network
namespace, which that script made (and deletes): the real lumenvale-hub
there, the real lumenvale-node of the source and of the receiver in
theirs, a broadcast at 1920x1080, 30 fps, 6 Mbit/s created with
PUT /api/routes/<id>, and a second receiver (latency_tap) on the route's
stream port in the receiver's namespace. The source node's FFmpeg is
latency_ffmpeg (stamped pictures, the real FFmpeg behind it), the
receiver's FFplay is latency_ffplay (which keeps what it is handed). After
a warm-up, every picture captured within the measured span is followed
through the records:

    captured -> handed to FFmpeg -> its TS out of FFmpeg -> its FVEA packet
    out of the hub (the tap) -> its fragment in FFplay's input

and one JSON object of figures is written to <out>/result.json (`analyse`
writes it again from the records of a finished run). Every wait is
bounded; every program started is stopped on the way out.
"""
import argparse
import glob
import json
import os
import re
import shutil
import subprocess
import sys
import time
import urllib.error
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "support"))
import programs  # noqa: E402

ROUTE = "latency"
SETTINGS = {"width": 1920, "height": 1080, "fps": 30, "bitrate": 6000000}
HTTP_PORT = 39100
WARM_UP = 3.0  # seconds of playback before the measured span
SETTLE = 1.5  # seconds after it, for its last pictures to arrive
STAMP_MASK = (1 << 48) - 1


def now_us():
    # CLOCK_MONOTONIC, the clock the benchmark's programs write.
    return time.monotonic_ns() // 1000


def wait_for(condition, limit, step=0.1):
    return programs.wait_for(condition, limit, step)


class Program(programs.Program):
    """A program in a network namespace, its output in a log file."""

    def __init__(self, namespace, args, log_path, env=None):
        super().__init__(["ip", "netns", "exec", namespace] + args, log_path, env)


class Room:
    """The hub, the two nodes and the tap of one run."""

    def __init__(self, opts):
        self.opts = opts
        self.build = opts.build
        self.out = opts.out
        self.api = "http://%s:%d" % (opts.hub_ip, HTTP_PORT)
        self.programs = []
        self.bin = os.path.join(self.out, "bin")
        os.makedirs(self.bin, exist_ok=True)
        # The nodes find FFmpeg by -ffmpeg and FFplay beside it.
        for name, target in (("ffmpeg", "latency_ffmpeg"), ("ffplay", "latency_ffplay")):
            os.symlink(os.path.join(self.build, "bench/latency", target), os.path.join(self.bin, name))

    def start(self, namespace, args, name, env=None):
        program = Program(namespace, args, os.path.join(self.out, name + ".log"), env)
        self.programs.append(program)
        return program

    def start_hub(self):
        hub = self.start(self.opts.hub_ns, [
            os.path.join(self.build, "cmd/lumenvale-hub/lumenvale-hub"), "-http",
            "%s:%d" % (self.opts.hub_ip, HTTP_PORT), "-discovery", "", "-addr", self.opts.hub_ip,
            "-state", os.path.join(self.out, "state.json"), "-media-ports", "39200-39399"], "hub")
        if not wait_for(lambda: self.get("/api/routes") is not None, 15):
            raise RuntimeError("the hub did not answer:\n" + hub.text())

    def start_node(self, namespace, name):
        folder = os.path.join(self.out, name)
        os.makedirs(folder, exist_ok=True)
        env = dict(os.environ)
        env.pop("DISPLAY", None)
        env.update({"LV_LATENCY_DIR": folder, "LV_LATENCY_FFMPEG": shutil.which("ffmpeg"),
                    "LV_LATENCY_AUDIO": self.opts.audio})
        config = os.path.join(folder, "node.json")
        node = self.start(namespace, [
            os.path.join(self.build, "cmd/lumenvale-node/lumenvale-node"), "-config", config,
            "-hub", "%s:%d" % (self.opts.hub_ip, HTTP_PORT), "-name", name,
            "-ffmpeg", os.path.join(self.bin, "ffmpeg")], name, env)
        node.id = wait_for(lambda: (read_json(config) or {}).get("id"), 15)
        if not node.id or not wait_for(lambda: (self.get("/api/nodes/%s/online" % node.id) or {}).get("online"), 20):
            raise RuntimeError("node %s never came on line:\n%s" % (name, node.text()))
        return node

    def request(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.api + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=5) as r:
                return r.status, json.loads(r.read() or b"null")
        except urllib.error.HTTPError as e:
            return e.code, None
        except OSError:
            return None, None

    def get(self, path):
        status, answer = self.request("GET", path)
        return answer if status == 200 else None

    def route(self):
        for route in (self.get("/api/routes") or {}).get("routes", []):
            if route["id"] == ROUTE:
                return route
        return None

    def stop(self):
        for program in reversed(self.programs):
            program.stop()


def read_json(path):
    try:
        with open(path, encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def read_rows(path):
    with open(path) as f:
        return [line.split() for line in f if line.strip()]


def stamps(build, path):
    """(capture_us, counter) per decoded picture, None where unreadable."""
    out = subprocess.run([os.path.join(build, "bench/latency/latency_read"), shutil.which("ffmpeg"), path],
                         capture_output=True, text=True, timeout=300)
    result = []
    for row in out.stdout.split("\n"):
        parts = row.split()
        if len(parts) == 3:
            result.append(None if parts[1] == "-" else (int(parts[1]), int(parts[2])))
    return result


def in_step(records, pictures):
    """Whether records and decoded pictures go together one to one. A
    program killed at the end of the run may have kept the last picture's
    bytes but not its record, or the record but not all of its bytes."""
    return abs(len(pictures) - len(records)) <= 1


def percentile(values, share):
    """Nearest rank."""
    ordered = sorted(values)
    if not ordered:
        return None
    rank = max(1, -(-len(ordered) * share // 100))
    return ordered[int(rank) - 1]


def describe(values_us):
    values = [v / 1000 for v in values_us]
    if not values:
        return {"n": 0}
    return {"n": len(values), "median": percentile(values, 50), "p99": percentile(values, 99),
            "max": max(values), "min": min(values), "mean": sum(values) / len(values)}


def x264_options(path):
    """The options string x264 writes into its first picture."""
    try:
        with open(path, "rb") as f:
            data = f.read(4 << 20)
    except OSError:
        return ""
    found = re.search(rb"x264 - core [^\x00]*", data)
    return found.group(0).decode("ascii", "replace") if found else ""


def analyse(opts, span):
    """The figures of one run, from the records the programs left."""
    source_dir = os.path.join(opts.out, "source")
    receiver_dir = os.path.join(opts.out, "receiver")
    tap_dir = os.path.join(opts.out, "tap")
    begin, end = span
    notes = []

    captures = {}
    capture_runs = sorted(glob.glob(os.path.join(source_dir, "capture.*.log")))
    if len(capture_runs) != 1:
        notes.append("the source's FFmpeg ran %d times" % len(capture_runs))
    for path in capture_runs:
        for n, captured, handed in read_rows(path):
            captures[int(captured) & STAMP_MASK] = (int(captured), int(handed))
    encoded = {}
    for path in glob.glob(os.path.join(source_dir, "encoder.*.log")):
        for pts90, _first, last, size, bounded in read_rows(path):
            encoded[int(pts90) * 100 // 9] = (int(last), int(size), bounded == "1")

    tapped = {}
    tap_rows = read_rows(os.path.join(tap_dir, "tap.log")) if os.path.exists(os.path.join(tap_dir, "tap.log")) else []
    tap_stamps = stamps(opts.build, os.path.join(tap_dir, "tap.mp4")) if tap_rows else []
    if tap_rows and not in_step(tap_rows, tap_stamps):
        notes.append("the tap kept %d packets but %d pictures decode" % (len(tap_rows), len(tap_stamps)))
        tap_rows = []
    for row, stamp in zip(tap_rows, tap_stamps):
        if stamp:
            tapped[stamp[0]] = (int(row[1]), int(row[0]), row[3] == "1")

    played = []  # (stamp, arrival, bytes)
    unreadable = 0
    for log in sorted(glob.glob(os.path.join(receiver_dir, "player.*.log"))):
        fragments = [r for r in read_rows(log) if r[1] == "1"]
        pictures = stamps(opts.build, log[:-len(".log")] + ".mp4")
        if not in_step(fragments, pictures):
            notes.append("%s: %d video fragments but %d pictures decode" % (os.path.basename(log), len(fragments),
                                                                           len(pictures)))
            continue
        for row, stamp in zip(fragments, pictures):
            if stamp is None:
                unreadable += 1
                continue
            played.append((stamp[0], int(row[0]), int(row[3])))
    if len(glob.glob(os.path.join(receiver_dir, "player.*.log"))) > 1:
        notes.append("the receiver started FFplay more than once")

    total, key_total, to_hub, unbounded_hop = [], [], [], []
    stages = {"handover": [], "encode": [], "source_and_hub": [], "receiver": []}
    in_span = [p for p in played if begin <= p[0] <= end]
    for stamp, arrival, _ in in_span:
        total.append(arrival - stamp)
        tap = tapped.get(stamp)
        if tap and tap[2]:
            key_total.append(arrival - stamp)
        capture = captures.get(stamp)
        if not tap or not capture or tap[1] not in encoded:
            continue
        to_hub.append(tap[0] - stamp)
        left_ffmpeg, _, bounded = encoded[tap[1]]
        if not bounded:
            unbounded_hop.append(tap[0] - left_ffmpeg)
        stages["handover"].append(capture[1] - stamp)
        stages["encode"].append(left_ffmpeg - capture[1])
        stages["source_and_hub"].append(tap[0] - left_ffmpeg)
        stages["receiver"].append(arrival - tap[0])
    captured_in_span = [c for c in captures if begin <= c <= end]
    frame_bytes = [v[1] for pts, v in encoded.items()]
    span_seconds = (end - begin) / 1e6
    unbounded = sum(1 for v in encoded.values() if not v[2])
    args_files = sorted(glob.glob(os.path.join(source_dir, "source-args.*.txt")))
    args_text = open(args_files[-1]).read() if args_files else ""
    return {
        "mode": opts.mode, "audio": opts.audio, "seconds": span_seconds,
        "total": describe(total), "keyframes": describe(key_total), "to_hub": describe(to_hub),
        "stages": {name: describe(values) for name, values in stages.items()},
        "captured": len(captured_in_span), "played": len(in_span), "unreadable": unreadable,
        "mean_frame_bytes": sum(frame_bytes) / len(frame_bytes) if frame_bytes else 0,
        "pes_without_length": unbounded, "pictures_encoded": len(encoded),
        "source_and_hub_without_length": describe(unbounded_hop),
        "encoder_args": args_text.strip(), "x264": x264_options(os.path.join(tap_dir, "tap.mp4")),
        "notes": notes,
    }


def run(opts):
    room = Room(opts)
    try:
        room.start_hub()
        source = room.start_node(opts.source_ns, "source")
        receiver = room.start_node(opts.receiver_ns, "receiver")
        body = {"name": "latency", "source": source.id, "video": "", "audio": "", "settings": SETTINGS,
                "receivers": [{"node": receiver.id, "display": "", "mode": ""}], "on": True}
        status, answer = room.request("PUT", "/api/routes/" + ROUTE, body)
        if status != 200:
            raise RuntimeError("PUT /api/routes/%s: %s %s" % (ROUTE, status, answer))
        if not wait_for(lambda: (room.route() or {}).get("sourceConnected"), 30):
            raise RuntimeError("the source never connected:\n" + source.text()[-4000:])
        os.makedirs(os.path.join(opts.out, "tap"), exist_ok=True)
        tap_env = dict(os.environ, LV_LATENCY_DIR=os.path.join(opts.out, "tap"))
        room.start(opts.receiver_ns, [os.path.join(opts.build, "bench/latency/latency_tap"),
                                      "%s:%d" % (opts.hub_ip, room.route()["streamPort"]),
                                      str(int(WARM_UP + opts.seconds + SETTLE + 30))], "tap", tap_env)
        first = lambda: [p for p in glob.glob(os.path.join(opts.out, "receiver", "player.*.log"))
                         if os.path.getsize(p) > 0]
        if not wait_for(first, 30):
            raise RuntimeError("the receiver was handed no picture:\n" + receiver.text()[-4000:])
        begin = now_us() + int(WARM_UP * 1e6)
        span = {"begin": begin, "end": begin + int(opts.seconds * 1e6), "mode": opts.mode, "audio": opts.audio,
                "picture": os.environ.get("LV_LATENCY_PICTURE", "pattern"),
                "started": time.strftime("%Y-%m-%d %H:%M:%S UTC", time.gmtime(time.time() + WARM_UP)),
                "load": {"before": open("/proc/loadavg").read().split()[:3]}}
        time.sleep(WARM_UP + opts.seconds + SETTLE)
        span["load"]["after"] = open("/proc/loadavg").read().split()[:3]
        with open(os.path.join(opts.out, "span.json"), "w") as f:
            json.dump(span, f)
    finally:
        room.stop()
    return report(opts.build, opts.out)


def report(build, out):
    """Analyses the records of the run in `out` (again, if need be)."""
    span = read_json(os.path.join(out, "span.json"))
    result = analyse(argparse.Namespace(build=build, out=out, mode=span["mode"], audio=span["audio"]),
                     (span["begin"], span["end"]))
    result.update(load=span["load"], started=span["started"], picture=span.get("picture", "pattern"))
    with open(os.path.join(out, "result.json"), "w") as f:
        json.dump(result, f, indent=1)
    t = result["total"]
    if t["n"] == 0:
        print("no picture measured; records in %s%s" % (out, "".join("; " + n for n in result["notes"])))
        return 1
    print("%s: %d pictures, median %.1f ms, p99 %.1f ms, max %.1f ms (load %s -> %s)%s" % (
        span["mode"], t["n"], t["median"], t["p99"], t["max"], " ".join(span["load"]["before"]),
        " ".join(span["load"]["after"]), "".join("; " + n for n in result["notes"])))
    return 0


def summary(paths):
    results = [read_json(p) for p in paths]
    results = [r for r in results if r and r["total"]["n"]]
    if not results:
        print("no results")
        return 1
    stage_names = ["handover", "encode", "source_and_hub", "receiver"]
    print("| run (UTC start) | mode | load 1 min | pictures | median | p99 | max | capture to hub out, median |")
    print("|---|---|---|---|---|---|---|---|")
    for r in results:
        t = r["total"]
        print("| %s | %s | %s | %d / %d | %.1f ms | %.1f ms | %.1f ms | %.1f ms |" % (
            r["started"], r["mode"], r["load"]["before"][0], t["n"], r["captured"], t["median"], t["p99"],
            t["max"], r["to_hub"].get("median") or 0))
    print()
    print("Per stage, median / p99 over the runs of each mode (ms):")
    for mode in sorted({r["mode"] for r in results}):
        own = [r for r in results if r["mode"] == mode]
        medians = sorted(r["total"]["median"] for r in own)
        p99s = sorted(r["total"]["p99"] for r in own)
        print("  %s (%d runs): median of the runs' medians %.1f ms (%.1f to %.1f), of their p99 %.1f ms "
              "(%.1f to %.1f)" % (mode, len(own), medians[len(medians) // 2], medians[0], medians[-1],
                                  p99s[len(p99s) // 2], p99s[0], p99s[-1]))
        for name in stage_names:
            parts = ["%.1f / %.1f" % (r["stages"][name]["median"], r["stages"][name]["p99"])
                     for r in own if r["stages"][name]["n"]]
            print("    %-15s %s" % (name, ", ".join(parts)))
        keys = ["%.1f" % r["keyframes"]["median"] for r in own if r["keyframes"]["n"]]
        print("    %-15s %s" % ("key frames", ", ".join(keys)))
    first = results[0]
    print()
    for r in results:
        hop = r.get("source_and_hub_without_length", {})
        print("%s: mean picture %.0f bytes; video PES without a length (over 64 KiB): %d of %d%s" % (
            r["started"], r["mean_frame_bytes"], r["pes_without_length"], r["pictures_encoded"],
            ", their source and hub stage median %.1f ms" % hop["median"] if hop.get("n") else ""))
    print("source FFmpeg " + first["encoder_args"].replace("\n", "\n              "))
    print("x264: " + first["x264"])
    return 0


def main():
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="command", required=True)
    r = sub.add_parser("run")
    r.add_argument("--build", required=True)
    r.add_argument("--out", required=True)
    r.add_argument("--seconds", type=float, default=20)
    r.add_argument("--mode", required=True)
    r.add_argument("--hub-ns", required=True)
    r.add_argument("--source-ns", required=True)
    r.add_argument("--receiver-ns", required=True)
    r.add_argument("--hub-ip", required=True)
    r.add_argument("--audio", default=os.environ.get("LV_LATENCY_AUDIO", "live"))
    a = sub.add_parser("analyse")
    a.add_argument("--build", required=True)
    a.add_argument("runs", nargs="+")
    s = sub.add_parser("summary")
    s.add_argument("results", nargs="+")
    opts = parser.parse_args()
    if opts.command == "run":
        opts.build = os.path.abspath(opts.build)
        opts.out = os.path.abspath(opts.out)
        return run(opts)
    if opts.command == "analyse":
        return max(report(os.path.abspath(opts.build), os.path.abspath(out)) for out in opts.runs)
    return summary(opts.results)


if __name__ == "__main__":
    sys.exit(main())
