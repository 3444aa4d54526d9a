#!/usr/bin/env python3
"""A viewer in the classroom: the hub's receiver page for one broadcast in
a headless Chromium, opened from another computer as a person opens it.

    viewer.py <hub host:port> <route id> <width> <height> <ticket>

Prints what the page's video element did, one JSON object a line, and
exits 0 once the page plays the broadcast: frames of the given size
decoded, more of them two seconds later, its time moving and the page
saying it plays; 1 when it does not within a minute or the browser fails.
Runs under Debian's Python, which has Selenium.
"""
import json
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "hub", "browser"))
import support  # noqa: E402

PROBE = """
const v = document.getElementById('video');
const q = v.getVideoPlaybackQuality();
const b = v.buffered;
const ranges = [];
for (let i = 0; i < b.length; i++) ranges.push([+b.start(i).toFixed(2), +b.end(i).toFixed(2)]);
return {frames: q.totalVideoFrames, time: v.currentTime, width: v.videoWidth, height: v.videoHeight,
        paused: v.paused, seeking: v.seeking, state: document.body.dataset.state, rate: v.playbackRate, buffered: ranges,
        text: document.getElementById('state').textContent};
"""


def watch(browser, hub, route, width, height, ticket):
    """True once the page plays the broadcast, opened with the link the
    teacher's console gives (its viewer ticket)."""
    browser.get("http://%s/receiver.html?route=%s&ticket=%s" % (hub, route, ticket))
    if not browser.title.startswith("Lumenvale"):
        print("not the receiver page: %r" % browser.title)
        return False

    def probe():
        seen = browser.execute_script(PROBE)
        print(json.dumps(seen, ensure_ascii=False), flush=True)
        return seen

    first = support.wait_for(
        lambda: (lambda p: p if p["frames"] > 5 and (p["width"], p["height"]) == (width, height) else None)(probe()),
        limit=60.0, step=1.0)
    if not first:
        return False
    time.sleep(2.0)
    last = probe()
    return (last["frames"] > first["frames"] and last["time"] > first["time"] and not last["paused"]
            and last["state"] == "playing")


def main():
    if len(sys.argv) != 6:
        print("usage: viewer.py <hub host:port> <route id> <width> <height> <ticket>")
        return 2
    hub, route, width, height, ticket = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
    why = support.missing_tools()
    if why:
        print(why)
        return 1
    from selenium.common.exceptions import WebDriverException

    try:
        browser = support.chromium(reach=[hub.rsplit(":", 1)[0]])
    except WebDriverException as e:
        print("Chromium did not start: %s" % (e.msg or "").split("\n")[0])
        return 1
    try:
        return 0 if watch(browser, hub, route, width, height, ticket) else 1
    except WebDriverException as e:
        print("Chromium failed: %s" % (e.msg or "").split("\n")[0])
        return 1
    finally:
        browser.quit()


if __name__ == "__main__":
    sys.exit(main())
