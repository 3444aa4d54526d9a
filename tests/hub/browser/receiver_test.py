#!/usr/bin/env python3
"""The browser receiver page in a real Chromium, fed fragmented MP4 made by
FFmpeg over the hub's browser WebSocket protocol.

    receiver_test.py <path of lumenvale-hub> [TestClass ...]

The page itself comes from the hub program; a stand-in in front of it
plays the stream so that each test decides what arrives and when.
"""
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import support  # noqa: E402
from support import wait_for  # noqa: E402

ARGS = {}

# What the page's video element is doing, in one round trip.
PROBE = """
const v = document.getElementById('video');
const b = v.buffered;
const q = v.getVideoPlaybackQuality();
return {
  lag: b.length ? b.end(b.length - 1) - v.currentTime : null,
  frames: q.totalVideoFrames,
  time: v.currentTime,
  muted: v.muted,
  paused: v.paused,
  state: document.body.dataset.state,
  streams: Number(document.body.dataset.streams || 0),
  text: document.getElementById('state').textContent,
  sound: getComputedStyle(document.getElementById('sound')).display !== 'none',
  soundText: document.getElementById('sound').textContent,
};
"""

# A fragment is this long; the page may be one fragment behind between a
# fragment's arrival and the check that follows it.
FRAGMENT = 0.2


class ReceiverCase(unittest.TestCase):
    clip = None
    short_clip = None

    @classmethod
    def setUpClass(cls):
        if ReceiverCase.clip is None:
            # Longer than any test's playback, so that only the test that
            # wants it sees the clip start over.
            ReceiverCase.clip = support.Clip(seconds=12, fps=25, gop=5, with_audio=True)
            ReceiverCase.short_clip = support.Clip(seconds=3, fps=25, gop=5, with_audio=True)
        cls.hub = support.HubProcess(ARGS["hub"])
        try:
            cls.browser = support.chromium()
        except Exception:
            cls.hub.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.browser.quit()
        cls.hub.stop()

    def setUp(self):
        self.stand_in = support.StandIn(self.hub.base, self.clip)
        self.addCleanup(self.stand_in.stop)
        self.addCleanup(lambda: self.browser.get("about:blank"))

    def probe(self):
        return self.browser.execute_script(PROBE)

    def open(self, route="demo"):
        self.browser.get(self.stand_in.base + "/receiver.html?route=" + route)

    def wait_frames(self, beyond, limit=20.0):
        """The probe once more than `beyond` frames are decoded."""
        got = support.wait_for(lambda: (lambda p: p if p["frames"] > beyond else None)(self.probe()), limit, 0.1)
        self.assertTrue(got, "no frames decoded: %r" % self.probe())
        return got


class Playback(ReceiverCase):
    def test_plays_live_from_a_backlog_muted_until_clicked(self):
        # Three seconds arrive at once, as after a hub's queue or a slow
        # start: the page must jump to the live edge, not play them out.
        self.stand_in.backlog = 15
        self.open()
        self.assertTrue(self.browser.title.startswith("Lumenvale"), self.browser.title)
        first = self.wait_frames(10)
        self.assertTrue(first["muted"], first)
        self.assertTrue(first["sound"], "no visible control to turn the sound on: %r" % first)
        self.assertIn("點一下開啟聲音", first["soundText"])

        # Within a second of the newest media, sample after sample, while
        # frames keep being decoded.
        samples = []
        end = time.monotonic() + 3.0
        while time.monotonic() < end:
            samples.append(self.probe())
            time.sleep(0.2)
        lags = [s["lag"] for s in samples if s["lag"] is not None]
        self.assertTrue(lags, samples)
        self.assertLessEqual(max(lags), 1.0 + FRAGMENT, "fell behind live: %r" % lags)
        self.assertEqual(samples[-1]["streams"], 1, samples[-1])
        self.assertGreater(samples[-1]["frames"], first["frames"] + 25, samples[-1])
        self.assertEqual(samples[-1]["state"], "playing", samples[-1])

        png = self.browser.find_element("id", "video").screenshot_as_png
        self.assertGreater(support.png_colours(png), 20, "the picture is blank")
        # The hub ends the connection of a page that sends anything else
        # than pings and a close.
        self.assertEqual(self.stand_in.page_sent, [])

        self.browser.find_element("id", "sound").click()
        after = support.wait_for(lambda: (lambda p: p if not p["muted"] and not p["sound"] else None)(self.probe()), 5)
        self.assertTrue(after, "sound stayed off or its control stayed: %r" % self.probe())

    def test_rebuilds_on_a_new_stream(self):
        # The clip starts over with a new TEXT and initialisation segment,
        # as when the source restarts: the page builds a new MediaSource
        # and plays on.
        self.stand_in.clip = self.short_clip
        self.open()
        self.wait_frames(5)
        rebuilt = support.wait_for(lambda: (lambda p: p if p["streams"] >= 2 else None)(self.probe()), 15, 0.1)
        self.assertTrue(rebuilt, self.probe())
        before = self.probe()["frames"]
        self.assertTrue(support.wait_for(lambda: self.probe()["frames"] > before + 10, 10),
                        "no frames after the new stream: %r" % self.probe())
        lag = self.probe()["lag"]
        self.assertIsNotNone(lag)
        self.assertLessEqual(lag, 1.0 + FRAGMENT)


class Reconnect(ReceiverCase):
    def test_shows_the_drop_and_plays_again(self):
        self.stand_in.drop_after = 2.0
        self.stand_in.refuse_for = 3.0
        self.open()
        self.wait_frames(5)
        dropped = support.wait_for(lambda: (lambda p: p if p["state"] == "retrying" else None)(self.probe()), 10)
        self.assertTrue(dropped, "the drop was not shown: %r" % self.probe())
        self.assertIn("重新連線", dropped["text"])
        again = support.wait_for(lambda: self.stand_in.stream_connections >= 2 and
                                 self.probe()["state"] == "playing", 20, 0.1)
        self.assertTrue(again, "did not play again: %r (%d connections)" %
                        (self.probe(), self.stand_in.stream_connections))
        before = self.probe()["frames"]
        self.assertTrue(support.wait_for(lambda: self.probe()["frames"] > before + 10, 10), self.probe())


class Refusals(ReceiverCase):
    def test_without_a_route_says_so(self):
        self.browser.get(self.stand_in.base + "/receiver.html")
        probe = self.probe()
        self.assertEqual(probe["state"], "failed")
        self.assertIn("廣播代號", probe["text"])
        self.assertEqual(self.stand_in.stream_connections, 0)

    def test_an_ended_broadcast_says_so_and_keeps_waiting(self):
        # The hub knows other routes, not this one: its stream is refused.
        self.stand_in.routes["other"] = {"id": "other", "name": "別的廣播", "receivers": []}
        self.open("gone")
        told = support.wait_for(lambda: "找不到這個廣播" in self.probe()["text"], 15)
        self.assertTrue(told, self.probe())
        self.assertEqual(self.probe()["state"], "retrying")


class ProjectMuxer(ReceiverCase):
    """Fragments from the project's own FVEA packer and MP4 muxer, the
    ones the hub sends a page, rather than FFmpeg's."""

    def test_plays_the_muxer_output_live(self):
        if "stream" not in ARGS:
            self.skipTest("no lumenvale-stream given (--stream)")
        self.stand_in.clip = support.Clip(seconds=12, fps=25, gop=25, with_audio=True, stream_tool=ARGS["stream"])
        self.assertGreater(len(self.stand_in.clip.fragments), 100, "not one fragment per frame or so")
        self.assertIn("mp4a.40.2", self.stand_in.clip.mime)
        self.open()
        first = self.wait_frames(10)
        samples = []
        end = time.monotonic() + 3.0
        while time.monotonic() < end:
            samples.append(self.probe())
            time.sleep(0.2)
        lags = [s["lag"] for s in samples if s["lag"] is not None]
        self.assertTrue(lags, samples)
        self.assertLessEqual(max(lags), 1.0 + FRAGMENT, "fell behind live: %r" % lags)
        self.assertGreater(samples[-1]["frames"], first["frames"] + 25, samples[-1])
        self.assertTrue(samples[-1]["sound"], samples[-1])


    def test_plays_through_the_gaps_of_a_busy_source(self):
        # A busy computer captures fewer pictures than asked for: the last
        # 10 of every 25 are missing, so the media has a gap every second,
        # which the browser would wait at for good.
        if "stream" not in ARGS:
            self.skipTest("no lumenvale-stream given (--stream)")
        self.stand_in.clip = support.Clip(seconds=12, fps=25, gop=5, with_audio=True, stream_tool=ARGS["stream"],
                                          kept_per_second=15)
        self.open()
        first = self.wait_frames(10)
        samples = []
        end = time.monotonic() + 4.0
        while time.monotonic() < end:
            samples.append(self.probe())
            time.sleep(0.2)
        last = samples[-1]
        self.assertGreater(last["time"] - first["time"], 3.0, "the picture did not keep up: %r" % samples)
        self.assertGreater(last["frames"], first["frames"] + 40, last)
        lags = [s["lag"] for s in samples if s["lag"] is not None]
        self.assertLessEqual(max(lags), 1.0 + FRAGMENT, "fell behind live: %r" % lags)
        waiting = [s for s in samples if s["state"] != "playing"]
        self.assertEqual(waiting, [], "the page said it waits while it plays")


class RealHub(ReceiverCase):
    """The page against the hub's own media plane: a fake source node, a
    route made through the API, and a live source pushing to the route's
    ingest port as a node does."""

    def setUp(self):
        self.addCleanup(lambda: self.browser.get("about:blank"))
        status, _, _ = support.http_request("GET", self.hub.base + "/api/routes")
        if status == 404:
            self.skipTest("this hub has no routes")
        if "stream" not in ARGS:
            self.skipTest("no lumenvale-stream given (--stream)")
        for node_id, name, inputs in (("teacher", "老師機", [support.screen("screen:1", "主螢幕")]),
                                      ("student-1", "學生 1", [])):
            node = support.FakeNode(self.hub.port, node_id, name, inputs=inputs)
            self.addCleanup(node.close)
            if node_id == "teacher":
                self.teacher = node
            self.assertTrue(wait_for(lambda: support.http_request(
                "GET", "%s/api/nodes/%s/online" % (self.hub.base, node_id))[1] == {"online": True}, 5))
        route = {"id": "live", "name": "即時", "source": "teacher", "video": "screen:1", "audio": "",
                 "settings": {"width": 640, "height": 360, "fps": 25, "bitrate": 1000000},
                 "receivers": [{"node": "student-1", "display": "", "mode": ""}], "on": True}
        status, answer, _ = support.http_request("PUT", self.hub.base + "/api/routes/live", route)
        self.assertEqual(status, 200, answer)
        self.addCleanup(support.http_request, "DELETE", self.hub.base + "/api/routes/live")
        if not answer.get("ingestPort"):
            self.skipTest("this hub gives routes no media ports")
        # The teacher's node is told its ticket, which the source presents.
        self.assertTrue(wait_for(lambda: any(m.get("type") == "source" and m.get("ticket")
                                             for m in list(self.teacher.received)), 5))
        ticket = [m["ticket"] for m in self.teacher.received if m.get("type") == "source"][-1]
        source = support.LiveSource(ARGS["stream"], answer["ingestPort"], ticket=ticket)
        self.addCleanup(source.stop)
        # The link the console gives: the hub hands its own computer the viewer ticket.
        status, answer, _ = support.http_request("POST", self.hub.base + "/api/routes/live/ticket")
        self.assertEqual(status, 200, answer)
        self.viewer_ticket = answer["ticket"]

    def test_plays_a_live_source_through_the_hub(self):
        self.browser.get(self.hub.base + "/receiver.html?route=live&ticket=" + self.viewer_ticket)
        first = self.wait_frames(10, limit=30)
        samples = []
        end = time.monotonic() + 3.0
        while time.monotonic() < end:
            samples.append(self.probe())
            time.sleep(0.2)
        lags = [s["lag"] for s in samples if s["lag"] is not None]
        self.assertTrue(lags, samples)
        self.assertLessEqual(max(lags), 1.0 + FRAGMENT, "fell behind live: %r" % lags)
        self.assertGreater(samples[-1]["frames"], first["frames"] + 25, samples[-1])
        png = self.browser.find_element("id", "video").screenshot_as_png
        self.assertGreater(support.png_colours(png), 20, "the picture is blank")


if __name__ == "__main__":
    support.main(ARGS, need_ffmpeg=True)
