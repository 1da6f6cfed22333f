#!/usr/bin/python3
"""A loopback HTTP server that misbehaves on purpose, for the transport's bounds.

Usage: hostile_server.py [address]. Binds the address (127.0.0.1 by default) on a port the system
picks, prints "PORT <port>" and serves until killed. Every request is read up to its end (a
Content-Length body included), then answered by the path's behaviour:

  /drip-body         200 with a Content-Length of 1 MiB, one byte every 0.2 s
  /drip-headers      one header line every 0.2 s, never ending the head
  /endless-headers   header lines of 1 KiB as fast as the peer takes them
  /long-header       one header line that never ends
  /endless-body      200 without a length, bytes as fast as the peer takes them
  /endless-chunked   200, chunked, chunks of 64 KiB for ever
  /huge-json         200 with a 20 MiB JSON array
  /gzip-bomb         200, "Content-Encoding: gzip", 1 GiB of zeros compressed
  /bearer            401 with 'WWW-Authenticate: Bearer realm="basic-api"'
  anything else      200 "ok"
"""
import gzip
import io
import socket
import sys
import threading
import time

BOMB = None
# Made once at the start: building it holds the interpreter for a while.
HUGE_JSON = b"[" + b",".join([b'"0123456789abcdef"'] * (20 * 1024 * 1024 // 19)) + b"]"


def bomb():
    global BOMB
    if BOMB is None:
        out = io.BytesIO()
        block = bytes(1 << 20)
        with gzip.GzipFile(fileobj=out, mode="wb", compresslevel=9) as z:
            for _ in range(1024):
                z.write(block)
        BOMB = out.getvalue()
    return BOMB


def read_request(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        piece = conn.recv(65536)
        if not piece:
            return None
        data += piece
    head, _, rest = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    length = 0
    for line in lines[1:]:
        name, _, value = line.partition(":")
        if name.strip().lower() == "content-length":
            length = int(value.strip())
    while len(rest) < length:
        piece = conn.recv(65536)
        if not piece:
            break
        rest += piece
    parts = lines[0].split(" ")
    return parts[1] if len(parts) > 1 else "/"


def serve(conn):
    try:
        path = read_request(conn)
        if path is None:
            return
        path = path.split("?")[0]
        if path == "/drip-body":
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 1048576\r\n\r\n")
            while True:
                conn.sendall(b"x")
                time.sleep(0.2)
        elif path == "/drip-headers":
            conn.sendall(b"HTTP/1.1 200 OK\r\n")
            i = 0
            while True:
                conn.sendall(b"X-Drip-%d: x\r\n" % i)
                i += 1
                time.sleep(0.2)
        elif path == "/endless-headers":
            conn.sendall(b"HTTP/1.1 200 OK\r\n")
            i = 0
            while True:
                conn.sendall(b"X-Header-%d: %s\r\n" % (i, b"h" * 1024))
                i += 1
        elif path == "/long-header":
            conn.sendall(b"HTTP/1.1 200 OK\r\nX-Long: ")
            while True:
                conn.sendall(b"l" * 65536)
        elif path == "/endless-body":
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                         b"Connection: close\r\n\r\n")
            while True:
                conn.sendall(b"e" * 65536)
        elif path == "/endless-chunked":
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                         b"Transfer-Encoding: chunked\r\n\r\n")
            chunk = b"10000\r\n" + b"c" * 65536 + b"\r\n"
            while True:
                conn.sendall(chunk)
        elif path == "/huge-json":
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                         b"Content-Length: %d\r\n\r\n" % len(HUGE_JSON) + HUGE_JSON)
        elif path == "/gzip-bomb":
            body = bomb()
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                         b"Content-Encoding: gzip\r\nContent-Length: %d\r\n\r\n" % len(body)
                         + body)
        elif path == "/bearer":
            conn.sendall(b"HTTP/1.1 401 Unauthorized\r\n"
                         b"WWW-Authenticate: Bearer realm=\"basic-api\"\r\n"
                         b"Content-Length: 6\r\n\r\ndenied")
        else:
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")
    except OSError:
        pass
    finally:
        conn.close()


def main():
    address = sys.argv[1] if len(sys.argv) > 1 else "127.0.0.1"
    listener = socket.socket(socket.AF_INET6 if ":" in address else socket.AF_INET)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((address, 0))
    listener.listen(64)
    print("PORT %d" % listener.getsockname()[1], flush=True)
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    main()
