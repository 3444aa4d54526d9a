#!/usr/bin/env python3
"""The other end of the WebSocket interoperability test, written on an
independent implementation (Debian's python3-websockets).

  interop_peer.py server          serves one session on a loopback port,
                                  printing the port first
  interop_peer.py client URL      runs one session against URL

Each prints "SKIP ..." and exits when the library is missing, and a line
starting with "ok" when its side of the session went as planned.
"""
import asyncio
import sys

try:
    import websockets
except ImportError:
    print("SKIP python3-websockets is not installed", flush=True)
    sys.exit(0)


async def serve_one(ws, path=None):
    # 1. A plain text message, echoed.
    text = await ws.recv()
    await ws.send("echo:" + text)

    # 2. One message in three fragments with a ping between the second and
    #    the third; the client must answer the ping without losing the
    #    message.
    async def fragments():
        yield "frag-1 "
        yield "frag-2 "
        await ws.ping(b"between")
        yield "frag-3"
    await ws.send(fragments())

    # 3. A ping of our own, whose pong must come back.
    pong = await ws.ping(b"interop")
    await asyncio.wait_for(pong, 5)
    await ws.send("pong-ok")

    # 4. A message long enough for the 64-bit length form.
    big = await ws.recv()
    await ws.send("len:%d" % len(big))

    # 5. Close; websockets waits for the echo and reports its code.
    await ws.close(1000, "bye")
    print("ok closed %d %s" % (ws.close_code, ws.close_reason), flush=True)


async def server():
    done = asyncio.get_running_loop().create_future()

    async def handler(ws, path=None):
        try:
            await serve_one(ws)
        finally:
            if not done.done():
                done.set_result(None)

    async with websockets.serve(handler, "127.0.0.1", 0, max_size=1 << 20) as srv:
        print(srv.sockets[0].getsockname()[1], flush=True)
        await asyncio.wait_for(done, 30)


async def client(url):
    async with websockets.connect(url, max_size=1 << 20) as ws:
        await ws.send("hello")
        assert await ws.recv() == "echo:hello"
        await ws.send(["frag-1 ", "frag-2 ", "frag-3"])
        assert await ws.recv() == "echo:frag-1 frag-2 frag-3"
        pong = await ws.ping(b"interop")
        await asyncio.wait_for(pong, 5)
        await ws.send(b"\x00\x01binary")
        assert await ws.recv() == b"\x00\x01binary"
        big = "x" * 70000
        await ws.send(big)
        assert await ws.recv() == "echo:" + big
        await ws.close(1000, "done")
        print("ok closed %d" % ws.close_code, flush=True)


def main():
    if sys.argv[1:2] == ["server"]:
        asyncio.run(server())
    elif sys.argv[1:2] == ["client"] and len(sys.argv) == 3:
        asyncio.run(client(sys.argv[2]))
    else:
        sys.exit("usage: interop_peer.py server | client URL")


if __name__ == "__main__":
    main()
