#!/usr/bin/env python3
"""A hub stand-in on an independent WebSocket library (python3-websockets).

Prints the port it listens on, then one JSON line per event: the node's
greeting, its statuses, and its reconnect after the stand-in drops the first
session. Ends by itself after the second greeting or after 30 seconds.
"""
import asyncio
import json
import sys
import time

import websockets

events = []


def emit(kind, **fields):
    print(json.dumps({"event": kind, "t": time.monotonic(), **fields}, ensure_ascii=False), flush=True)


async def main():
    sessions = 0
    finished = asyncio.get_running_loop().create_future()

    async def handler(ws, path=None):
        nonlocal sessions
        sessions += 1
        number = sessions
        request_path = path if path is not None else ws.path
        hello = json.loads(await ws.recv())
        emit("hello", session=number, path=request_path, msg=hello)
        await ws.send(json.dumps({"type": "welcome", "hubVersion": "0.6.7", "heartbeatSec": 30}))
        if number >= 2:
            if not finished.done():
                finished.set_result(True)
            return
        statuses = 0
        async for text in ws:
            msg = json.loads(text)
            emit("message", session=number, msg=msg)
            statuses += msg.get("type") == "status"
            if statuses >= 3:
                break
        emit("drop", session=number)

    async with websockets.serve(handler, "127.0.0.1", 0) as server:
        port = server.sockets[0].getsockname()[1]
        print(json.dumps({"event": "listening", "port": port}), flush=True)
        try:
            await asyncio.wait_for(finished, 30)
        except asyncio.TimeoutError:
            emit("timeout")
    emit("done")


asyncio.run(main())
