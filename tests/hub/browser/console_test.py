#!/usr/bin/env python3
"""The console page in a real Chromium against the real lumenvale-hub, with
fake nodes on its control channel.

    console_test.py <path of lumenvale-hub> [TestClass ...]

Where a test needs to script the hub's answers (a password, a refusal) a
stand-in in front of the hub keeps the routes.
"""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import support  # noqa: E402
from support import audio, display, screen, wait_for  # noqa: E402

ARGS = {}

HOSTILE_NAME = '<img src=x onerror="window.pwned=1">學生 1'
HOSTILE_NOTE = '<b onmouseover="window.pwned=2">投影機沒接</b>'


class ConsoleCase(unittest.TestCase):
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
        self.teacher = self.node("teacher", "老師機",
                                 inputs=[screen("screen:1", "主螢幕", primary=True), screen("screen:2", "投影機"),
                                         audio("audio:1", "喇叭播放的聲音", loopback=True,
                                               note="需要開啟立體聲混音")],
                                 displays=[display("display:1", "內建螢幕", primary=True)],
                                 status={"streaming": True, "bitrate": 2500000})
        self.student = self.node("student-1", HOSTILE_NAME,
                                 displays=[display("display:1", "主螢幕", primary=True),
                                           display("display:2", "投影幕")],
                                 status={"receiving": True, "playbackClosed": True, "note": HOSTILE_NOTE})
        self.addCleanup(lambda: self.browser.get("about:blank"))
        self.addCleanup(self.browser.delete_all_cookies)
        self.addCleanup(self.browser.execute_script, "sessionStorage.clear(); localStorage.clear()")

    def node(self, node_id, name, **kwargs):
        node = support.FakeNode(self.hub.port, node_id, name, **kwargs)
        self.addCleanup(node.close)
        return node

    def find(self, css):
        return self.browser.find_element("css selector", css)

    def finds(self, css):
        return self.browser.find_elements("css selector", css)

    def text(self, css):
        """The visible text of an element that the page may replace at any moment."""
        return self.browser.execute_script(
            "const e = document.querySelector(arguments[0]); return e ? e.innerText : '';", css)

    def row(self, node_id):
        return self.text('#nodes tr[data-node="%s"]' % node_id)

    def open_console(self, base):
        self.browser.get(base + "/")
        self.assertTrue(self.browser.title.startswith("Lumenvale"), self.browser.title)
        self.assertTrue(wait_for(lambda: "上線" in self.row("teacher") and "上線" in self.row("student-1"), 10),
                        "roster not shown: %r" % self.text("body"))


class Roster(ConsoleCase):
    def test_shows_every_node_with_its_status(self):
        self.open_console(self.hub.base)
        teacher = self.row("teacher")
        for expected in ("老師機", "lab-teacher", "主螢幕（主螢幕）", "投影機", "需要開啟立體聲混音", "內建螢幕",
                         "2.5 Mbps", "正在傳送畫面"):
            self.assertIn(expected, teacher)
        student = self.row("student-1")
        for expected in (HOSTILE_NAME, HOSTILE_NOTE, "投影幕", "正在接收廣播", "播放視窗已被關閉"):
            self.assertIn(expected, student)

    def test_texts_from_the_hub_stay_text(self):
        self.open_console(self.hub.base)
        self.assertEqual(self.finds("#nodes img, #nodes b, #receivers img"), [])
        self.assertIsNone(self.browser.execute_script("return window.pwned"))
        # The name also reaches the new-broadcast form as text, and only it.
        self.assertTrue(wait_for(lambda: self.text('#receivers tr[data-node="student-1"] td:nth-child(2)') ==
                                 HOSTILE_NAME, 5), self.text("#receivers"))

    def test_follows_changes(self):
        self.open_console(self.hub.base)
        self.teacher.report(note="電腦太慢，畫面會延遲", bitrate=800000)
        self.assertTrue(wait_for(lambda: "電腦太慢，畫面會延遲" in self.row("teacher") and "800 kbps" in self.row("teacher"),
                                 5), self.row("teacher"))
        self.student.close()
        self.assertTrue(wait_for(lambda: "離線" in self.row("student-1"), 5), self.row("student-1"))
        late = self.node("student-2", "學生 2")
        self.assertTrue(wait_for(lambda: "上線" in self.row(late.id), 5))

    def test_removes_a_computer_from_the_roster(self):
        old = self.node("old-pc", "換掉的電腦")
        self.open_console(self.hub.base)
        old.close()
        self.assertTrue(wait_for(lambda: "離線" in self.row("old-pc"), 5), self.row("old-pc"))
        button = '#nodes tr[data-node="old-pc"] button.remove-node'
        # Asked first; a "no" keeps it.
        self.find(button).click()
        self.browser.switch_to.alert.dismiss()
        self.assertIn("換掉的電腦", self.row("old-pc"))
        self.find(button).click()
        alert = self.browser.switch_to.alert
        self.assertIn("換掉的電腦", alert.text)
        alert.accept()
        self.assertTrue(wait_for(lambda: self.row("old-pc") == "", 5), self.text("#nodes"))
        self.assertIn("已將「換掉的電腦」從名冊移除", self.text("#message"))
        _, state, _ = support.http_request("GET", self.hub.base + "/api/state")
        self.assertNotIn("old-pc", [n["id"] for n in state["nodes"]])
        self.assertIn("上線", self.row("teacher"))


class Broadcasts(ConsoleCase):
    """Starting, changing and stopping a broadcast by clicking, against
    the stand-in's routes."""

    def setUp(self):
        super().setUp()
        self.stand_in = support.StandIn(self.hub.base)
        self.addCleanup(self.stand_in.stop)
        self.api = self.stand_in.base

    def routes(self):
        status, body, _ = support.http_request("GET", self.api + "/api/routes")
        self.assertEqual(status, 200, body)
        return body["routes"]

    def select(self, css, value):
        from selenium.webdriver.support.ui import Select
        element = self.find(css)
        self.assertTrue(wait_for(lambda: any(o.get_attribute("value") == value for o in Select(element).options), 5),
                        "%s offers no %r: %s" % (css, value, self.find("body").get_attribute("innerHTML")))
        Select(element).select_by_value(value)

    def start_broadcast(self):
        """Fills the new-broadcast form: the teacher's projector and sound
        to the student's second display, picture only."""
        self.select("#source", "teacher")
        self.select("#video", "screen:2")
        self.select("#audio", "audio:1")
        self.select("#quality", "720p")
        self.find("#route-name").send_keys("數學課")
        self.select('#receivers tr[data-node="student-1"] select.display', "display:2")
        self.select('#receivers tr[data-node="student-1"] select.mode', "video")
        check = self.find('#receivers input.pick[data-node="student-1"]')
        if not check.is_selected():
            check.click()
        self.find("#start").click()

    def message(self):
        return self.text("#message")

    def test_start_change_and_stop(self):
        self.open_console(self.api)
        self.start_broadcast()
        self.assertTrue(wait_for(lambda: len(self.routes()) == 1, 5), self.message())
        route = self.routes()[0]
        self.assertEqual(route["name"], "數學課")
        self.assertEqual((route["source"], route["video"], route["audio"]), ("teacher", "screen:2", "audio:1"))
        self.assertEqual(route["settings"], {"width": 1280, "height": 720, "fps": 30, "bitrate": 3000000})
        self.assertEqual(route["receivers"], [{"node": "student-1", "display": "display:2", "mode": "video",
                                               "connected": False}])
        self.assertTrue(route["on"])
        card = '#routes .route[data-route="%s"]' % route["id"]
        self.assertTrue(wait_for(lambda: self.finds(card), 5))
        self.assertIn("數學課", self.text(card))
        self.assertEqual(self.find(card + " a.watch").get_attribute("href"),
                         self.api + "/receiver.html?route=" + route["id"])

        # Another input and a lower quality while it runs; the choices
        # survive the refreshes that come before the click.
        self.select(card + " select.video", "screen:1")
        self.select(card + " select.quality", "480p")
        self.select(card + ' tr[data-node="student-1"] select.mode', "")
        self.stand_in.changed()
        self.find(card + " button.apply").click()
        self.assertTrue(wait_for(lambda: self.routes()[0]["video"] == "screen:1", 5), self.message())
        changed = self.routes()[0]
        self.assertEqual(changed["settings"], {"width": 854, "height": 480, "fps": 15, "bitrate": 800000})
        self.assertEqual(changed["receivers"][0]["mode"], "")
        self.assertEqual(changed["receivers"][0]["display"], "display:2")

        self.find(card + " button.stop").click()
        self.assertTrue(wait_for(lambda: self.routes() == [], 5), self.message())
        self.assertTrue(wait_for(lambda: not self.finds(card), 5))
        self.assertEqual([c["method"] for c in self.stand_in.changes], ["PUT", "PUT", "DELETE"])

    def test_logs_in_once_and_keeps_no_password(self):
        self.stand_in.password = "開門 123"
        self.open_console(self.api)
        self.start_broadcast()
        self.assertTrue(wait_for(lambda: self.find("#password-box").is_displayed(), 5), self.message())
        self.assertIn("請輸入中控台密碼", self.message())
        self.assertEqual(self.routes(), [])
        self.find("#password").send_keys("開門 123")
        self.find("#password-ok").click()
        self.assertTrue(wait_for(lambda: len(self.routes()) == 1, 5), self.message())
        self.assertEqual(self.stand_in.logins, ["開門 123"])
        # The change went with the session cookie, not the password, and
        # the page keeps the password nowhere it could read it back.
        last = self.stand_in.changes[-1]
        self.assertIsNone(last["authorization"])
        self.assertIn(last["cookie"], self.stand_in.sessions)
        self.assertFalse(self.find("#password-box").is_displayed())
        self.assertEqual(self.find("#password").get_attribute("value"), "")
        kept = self.browser.execute_script(
            "return [document.cookie, JSON.stringify(sessionStorage), JSON.stringify(localStorage)].join(' ')")
        self.assertNotIn("開門", kept)
        self.assertNotIn(last["cookie"], kept, "the session cookie is HttpOnly")

        # Further changes need no password; a session that ended asks again,
        # and a wrong password is said so and asked for again.
        route = self.routes()[0]
        card = '#routes .route[data-route="%s"]' % route["id"]
        self.assertTrue(wait_for(lambda: self.finds(card), 5))
        self.select(card + " select.quality", "480p")
        self.find(card + " button.apply").click()
        self.assertTrue(wait_for(lambda: self.routes()[0]["settings"].get("fps") == 15, 5), self.message())
        self.assertEqual(len(self.stand_in.logins), 1)
        self.stand_in.sessions.clear()
        self.find(card + " button.stop").click()
        self.assertTrue(wait_for(lambda: self.find("#password-box").is_displayed(), 5), self.message())
        self.find("#password").send_keys("不對")
        self.find("#password-ok").click()
        self.assertTrue(wait_for(lambda: "主控台密碼不對" in self.message(), 5), self.message())
        self.assertTrue(self.find("#password-box").is_displayed())
        self.assertEqual(len(self.routes()), 1)
        self.find("#password").send_keys("開門 123")
        self.find("#password-ok").click()
        self.assertTrue(wait_for(lambda: self.routes() == [], 5), self.message())

    def test_shows_a_refusal(self):
        self.stand_in.refuse_changes = "只有 Hub 這台電腦可以變更廣播"
        self.open_console(self.api)
        self.start_broadcast()
        self.assertTrue(wait_for(lambda: self.message() == "只有 Hub 這台電腦可以變更廣播", 5), self.message())
        self.assertFalse(self.find("#password-box").is_displayed())
        self.assertEqual(self.routes(), [])


class RealBroadcasts(Broadcasts):
    """The same clicks against the hub's own routes."""

    def setUp(self):
        ConsoleCase.setUp(self)
        status, _, _ = support.http_request("GET", self.hub.base + "/api/routes")
        if status == 404:
            self.skipTest("this hub has no routes")
        self.stand_in = None
        self.api = self.hub.base

    def test_start_change_and_stop(self):
        self.open_console(self.api)
        self.start_broadcast()
        self.assertTrue(wait_for(lambda: len(self.routes()) == 1, 5), self.message())
        route = self.routes()[0]
        self.assertEqual(route["name"], "數學課")
        self.assertEqual((route["source"], route["video"], route["audio"]), ("teacher", "screen:2", "audio:1"))
        self.assertEqual(route["settings"], {"width": 1280, "height": 720, "fps": 30, "bitrate": 3000000})
        self.assertEqual([(r["node"], r["display"], r["mode"]) for r in route["receivers"]],
                         [("student-1", "display:2", "video")])
        card = '#routes .route[data-route="%s"]' % route["id"]
        self.assertTrue(wait_for(lambda: self.finds(card), 5))
        if route.get("ingestPort"):
            # The hub tells the source what to send.
            self.assertTrue(wait_for(lambda: self.teacher.messages("source"), 5), self.teacher.received)

        self.select(card + " select.quality", "480p")
        self.find(card + " button.apply").click()
        self.assertTrue(wait_for(lambda: self.routes()[0]["settings"].get("fps") == 15, 5), self.message())

        self.find(card + " button.stop").click()
        self.assertTrue(wait_for(lambda: self.routes() == [], 5), self.message())
        self.assertTrue(wait_for(lambda: not self.finds(card), 5))

    # A browser on this computer may always change broadcasts: the password
    # and the refusal are the stand-in's to script.
    test_logs_in_once_and_keeps_no_password = None
    test_shows_a_refusal = None


if __name__ == "__main__":
    support.main(ARGS)
