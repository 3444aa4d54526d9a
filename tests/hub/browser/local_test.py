#!/usr/bin/env python3
"""This computer's page (/local.html) in a real Chromium against the real
lumenvale-hub, with fake nodes on its control channel.

    local_test.py <path of lumenvale-hub> [TestClass ...]
"""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import support  # noqa: E402
from support import screen, wait_for  # noqa: E402

ARGS = {}


class LocalPage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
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
        self.teacher = support.FakeNode(self.hub.port, "teacher", "老師機", inputs=[screen("screen:1", "主螢幕")],
                                        status={"streaming": True, "bitrate": 3000000})
        self.addCleanup(self.teacher.close)
        self.student = support.FakeNode(self.hub.port, "student-1", "學生 1",
                                        status={"receiving": True, "playbackClosed": True})
        self.addCleanup(self.student.close)
        self.stand_in = support.StandIn(self.hub.base)
        self.addCleanup(self.stand_in.stop)
        self.stand_in.routes["math"] = {"id": "math", "name": "數學課", "source": "teacher", "video": "screen:1",
                                        "audio": "", "settings": {}, "on": True,
                                        "receivers": [{"node": "student-1", "display": "", "mode": ""}]}
        self.addCleanup(lambda: self.browser.get("about:blank"))

    def text(self, css):
        return self.browser.execute_script(
            "const e = document.querySelector(arguments[0]); return e ? e.innerText : '';", css)

    def open(self, query=""):
        self.browser.get(self.stand_in.base + "/local.html" + query)
        self.assertTrue(self.browser.title.startswith("Lumenvale"), self.browser.title)

    def test_named_source_shows_that_its_screen_is_shared(self):
        self.open("?node=teacher")
        self.assertTrue(wait_for(lambda: "已連上 Hub" in self.text('.node[data-node="teacher"]'), 10),
                        self.text("body"))
        card = self.text('.node[data-node="teacher"]')
        self.assertIn("老師機", card)
        self.assertIn("這台電腦的畫面正在廣播：「數學課」", card)
        self.assertIn("3.0 Mbps", card)
        self.assertIn("沒有接收廣播", card)

    def test_named_receiver_links_to_the_broadcast(self):
        self.open("?node=student-1")
        self.assertTrue(wait_for(lambda: "已連上 Hub" in self.text('.node[data-node="student-1"]'), 10),
                        self.text("body"))
        card = self.text('.node[data-node="student-1"]')
        self.assertIn("畫面沒有被分享", card)
        self.assertIn("播放視窗已被關閉", card)
        link = self.browser.execute_script(
            "return document.querySelector('.node[data-node=\"student-1\"] a.watch').href")
        self.assertEqual(link, self.stand_in.base + "/receiver.html?route=math")

        self.student.close()
        self.assertTrue(wait_for(lambda: "沒有連上 Hub" in self.text('.node[data-node="student-1"]'), 5),
                        self.text("body"))

    def test_finds_this_computer_by_its_address(self):
        # Every fake node comes from 127.0.0.1, as this browser does; a node
        # gone off line is no longer this computer.
        gone = support.FakeNode(self.hub.port, "old-pc", "舊電腦")
        gone.close()
        self.open()
        self.assertTrue(wait_for(lambda: "老師機" in self.text("#nodes") and "學生 1" in self.text("#nodes"), 10),
                        self.text("body"))
        self.assertFalse(self.browser.find_element("id", "unknown").is_displayed())
        self.assertTrue(wait_for(lambda: "舊電腦" not in self.text("#nodes"), 5), self.text("#nodes"))

    def test_an_unknown_computer_is_offered_a_choice(self):
        self.open("?node=nobody")
        self.assertTrue(wait_for(lambda: "沒有代號為「nobody」的電腦" in self.text("#unknown"), 10), self.text("body"))
        self.assertIn("老師機", self.text("#choose"))


if __name__ == "__main__":
    support.main(ARGS)
