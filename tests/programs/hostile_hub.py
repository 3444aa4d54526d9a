#!/usr/bin/env python3
"""A hub that attacks the node, on an independent WebSocket library.

Usage: hostile_hub.py MODE. Prints the port it listens on, then one JSON
line per event. The first session carries the attack of MODE; the node's
next greeting ("hello" with "session": 2) shows that it survived and came
back, and ends the stand-in ("done"). Ends by itself after 30 seconds.

Modes:
  huge-welcome  a "welcome" whose number is beyond the range of a double
  huge-source   a "source" command with such a number
  inject        texts with line breaks, escape sequences, NUL and 1 MiB
  flood         as many messages as it can send, in every session, for two
                seconds from the first; then "flooded" with the count, and
                the first greeting after that ends the stand-in
"""
import asyncio
import json
import sys
import time

import websockets

MODE = sys.argv[1] if len(sys.argv) > 1 else "huge-welcome"
FORGED = "\n2026/01/01 00:00:00 [node] 已停止"
REPEATED = json.dumps({"type": "error", "message": "又來了" + "x" * 4096})
flood_end = None
flood_sent = 0
flood_over = None


def emit(kind, **fields):
    print(json.dumps({"event": kind, "t": time.monotonic(), **fields}, ensure_ascii=False), flush=True)


async def attack(ws):
    if MODE == "huge-welcome":
        await ws.send('{"type":"welcome","hubVersion":"0.6.7","heartbeatSec":1e400}')
    elif MODE == "huge-source":
        await ws.send('{"type":"welcome","hubVersion":"0.6.7","heartbeatSec":30}')
        await ws.send('{"type":"source","routeId":"r1","port":-1e400,"settings":{"fps":1e999}}')
    elif MODE == "inject":
        await ws.send(json.dumps({"type": "welcome", "hubVersion": "9" + FORGED, "heartbeatSec": 30}))
        await ws.send(json.dumps({"type": "error", "message": "壞" + FORGED + "\x1b[2J\x00\u202e"}))
        await ws.send(json.dumps({"type": "source", "routeId": "r" + FORGED + "\r"}))
        await ws.send(json.dumps({"type": "stop", "routeId": "r" + FORGED + "\r"}))
        await ws.send(json.dumps({"type": "error", "message": "長" + "x" * ((1 << 20) - 64)}))
        await ws.send(json.dumps({"type": "error", "message": "END"}))
    elif MODE == "flood":
        global flood_end, flood_sent
        if flood_end is None:
            flood_end = time.monotonic() + 2
        try:
            while time.monotonic() < flood_end:
                for i in range(200):
                    if i % 2:
                        await ws.send('{"type":"error","message":"又來了"}')
                    else:
                        await ws.send(json.dumps({"type": "source", "routeId": "r%d" % (flood_sent + i)}))
                flood_sent += 200
        finally:
            if time.monotonic() >= flood_end and not flood_over.is_set():
                flood_over.set()
                emit("flooded", count=flood_sent)
    # The attack is over: let the node come back.
    await ws.close()


async def main():
    global flood_over
    flood_over = asyncio.Event()
    sessions = 0
    finished = asyncio.get_running_loop().create_future()

    async def handler(ws, path=None):
        nonlocal sessions
        sessions += 1
        number = sessions
        try:
            hello = json.loads(await ws.recv())
            emit("hello", session=number, id=hello.get("id"))
            over = flood_over.is_set() if MODE == "flood" else number >= 2
            if over:
                if not finished.done():
                    finished.set_result(True)
                return
            await attack(ws)
            emit("attacked", session=number)
            await ws.wait_closed()
        except websockets.ConnectionClosed:
            pass
        emit("drop", session=number)

    async with websockets.serve(handler, "127.0.0.1", 0, max_size=1 << 21) as server:
        port = server.sockets[0].getsockname()[1]
        print(json.dumps({"event": "listening", "port": port}), flush=True)
        try:
            await asyncio.wait_for(finished, 30)
        except asyncio.TimeoutError:
            emit("timeout")
    emit("done")


asyncio.run(main())
