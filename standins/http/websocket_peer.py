#!/usr/bin/python3
"""An independent RFC 6455 server for the tests of the web-socket client (python3-websockets).

Serves ws:// (or wss:// with --cert and --key) on 127.0.0.1 at a free port and prints
"PORT <n>". Every connection prints "OPEN <path>" and the request's headers as "HEADER <name>:
<value>". Text messages from the client are commands; anything else is reported:

  echo <text>          sends <text> back
  texts <a> <b> ...    sends each word as a text message, in order
  binary <hex>         sends the bytes as a binary message
  fragments <a> <b>... sends one text message in fragments, one per word
  big <n>              sends a binary message of n bytes
  badutf8              sends a text frame that is not UTF-8
  ping                 pings the client; prints "PONG" when the pong arrives
  close <code> <why>   closes with that code and reason
  kill                 ends the process at once (no close frame)

Other text is printed as "TEXT <text>", binary as "BINARY <hex>", client pings as "PING"; the
end of a connection as "CLOSED <code> <reason>". A line "kill" on standard input ends the process.
"""

import asyncio
import os
import ssl
import sys

import websockets


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


async def serve_client(ws, path=None):
    if path is None:
        path = ws.path
    say("OPEN " + path)
    for name, value in ws.request_headers.raw_items():
        say("HEADER %s: %s" % (name, value))
    try:
        async for message in ws:
            if isinstance(message, bytes):
                say("BINARY " + message.hex())
                continue
            words = message.split(" ")
            command, args = words[0], words[1:]
            if command == "echo":
                await ws.send(" ".join(args))
            elif command == "texts":
                for word in args:
                    await ws.send(word)
            elif command == "binary":
                await ws.send(bytes.fromhex(args[0] if args else ""))
            elif command == "fragments":
                await ws.send(iter(args))
            elif command == "big":
                await ws.send(b"\x00" * int(args[0]))
            elif command == "badutf8":
                await ws.write_frame(True, 0x1, b"\xc3\x28")
            elif command == "ping":
                waiter = await ws.ping()
                await waiter
                say("PONG")
            elif command == "close":
                await ws.close(int(args[0]), " ".join(args[1:]))
            elif command == "kill":
                os._exit(0)
            else:
                say("TEXT " + message)
    except websockets.ConnectionClosed:
        pass
    say("CLOSED %s %s" % (ws.close_code, ws.close_reason or ""))


async def watch_stdin():
    loop = asyncio.get_running_loop()
    while True:
        line = await loop.run_in_executor(None, sys.stdin.readline)
        if not line or line.strip() == "kill":
            os._exit(0)


async def main():
    context = None
    if "--cert" in sys.argv:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(sys.argv[sys.argv.index("--cert") + 1],
                                sys.argv[sys.argv.index("--key") + 1])
    # The client answers pings itself; the server's own keep-alive would only add noise.
    server = await websockets.serve(serve_client, "127.0.0.1", 0, ssl=context,
                                    ping_interval=None, max_size=None, compression=None)
    say("PORT %d" % server.sockets[0].getsockname()[1])
    await watch_stdin()


asyncio.run(main())
