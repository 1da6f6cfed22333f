#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets whose inputs come from outside the system's own
encoders: web-socket frames and server-sent events as servers send them, command lines, Wi-Fi
information elements, rtnetlink dumps of this machine, a signed
repository container and a package (from the repository generator), zip archives and a bsdiff
patch (from Debian's 7z and bsdiff). Each target's seeds are replaced as a whole.

    fuzz/extra-seeds.py <build folder with standins/RepositoryGenerator>

Needs p7zip-full and bsdiff (scripts/setup installs both).
"""

import json
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "corpus")


def target(name):
    folder = os.path.join(CORPUS, name)
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    return folder


def write(folder, name, data):
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def command_lines():
    folder = target("command_line")
    lines = {
        "install": ["--install"],
        "helper": ["--install", "--ui", "--notificationId", "2F1E6B0C-2C1B-4C7F-9E0A-6F6A0B1D3C55"],
        "proxy": ["--install", "--proxyaddress", "proxy.example.com", "--proxyport", "3128",
                  "--proxyusername", "user", "--proxypassword", "secret"],
        "overrides": ["--install", "--computernameoverride", "mac-01", "--domainnameoverride",
                      "example.com", "--computerdescriptionoverride", "Desk"],
        "registration": ["--install", "--customertoken", "abc123", "--mgmtserver",
                         "mgmt.example.com", "--devicegroup", "Group"],
        "products": ["--install", "--products", "AV,EDR", "--productId", "7", "--subscriptionId",
                     "S1", "--ruxUrl", "https://rux.example.com", "--cdnUrl",
                     "https://cdn.example.com", "--ruxUseHttpOnly"],
        "repeated": ["--install", "--install", "--quiet", "--traillogging", "--nofeedback"],
        "tamper": ["--install", "--tamper_password", "pass word"],
        "missing-value": ["--install", "--mgmtserver"],
    }
    for name, words in lines.items():
        write(folder, name, b"\0".join(w.encode() for w in words))


def element(kind, payload):
    return bytes([kind, len(payload)]) + payload


def wifi_elements():
    folder = target("wifi_elements")
    ssid = element(0, b"orvane-lab")
    rsn = lambda akms: element(48, struct.pack("<H", 1) + b"\x00\x0f\xac\x04" +
                               struct.pack("<H", 1) + b"\x00\x0f\xac\x04" +
                               struct.pack("<H", len(akms)) + b"".join(b"\x00\x0f\xac" + bytes([a]) for a in akms) +
                               b"\x00\x00")
    wpa = element(221, b"\x00\x50\xf2\x01" + struct.pack("<H", 1) + b"\x00\x50\xf2\x02" +
                  struct.pack("<H", 1) + b"\x00\x50\xf2\x02" + struct.pack("<H", 1) + b"\x00\x50\xf2\x02")
    rates = element(1, b"\x82\x84\x8b\x96")
    # The first byte's low bit is the privacy flag the target reads: an odd first element id.
    write(folder, "open", ssid)
    write(folder, "wpa2-personal", rates + ssid + rsn([2]))
    write(folder, "wpa2-enterprise", ssid + rsn([1]))
    write(folder, "wpa3-sae", ssid + rsn([8]))
    write(folder, "wpa3-transition", ssid + rsn([2, 8]))
    write(folder, "wpa-personal", ssid + wpa)
    write(folder, "truncated", ssid + rsn([2])[:9])


def rtnetlink():
    folder = target("rtnetlink")
    requests = {"links": 18, "addresses": 22, "routes": 26}  # RTM_GETLINK, GETADDR, GETROUTE
    for name, kind in requests.items():
        with socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, socket.NETLINK_ROUTE) as s:
            family = socket.AF_INET if kind == 26 else socket.AF_UNSPEC
            body = struct.pack("BxxxiII", family, 0, 0, 0) if kind == 18 else struct.pack("BBBBI", family, 0, 0, 0, 0)
            if kind == 26:
                body = struct.pack("BBBBBBBBI", family, 0, 0, 0, 0, 0, 0, 0, 0)
            header = struct.pack("=LHHLL", 16 + len(body), kind, 0x301, 1, 0)  # REQUEST | DUMP
            s.send(header + body)
            data = b""
            while True:
                chunk = s.recv(65536)
                data += chunk
                if struct.unpack_from("=LH", chunk, 0)[1] == 3 or not chunk:  # NLMSG_DONE
                    break
                # The last message of a part may be DONE.
                offset, done = 0, False
                while offset + 16 <= len(chunk):
                    length, typ = struct.unpack_from("=LH", chunk, offset)
                    done = done or typ == 3
                    offset += (length + 3) & ~3 if length else len(chunk)
                if done:
                    break
            write(folder, name, data[:65536])


def repository(build):
    generator = os.path.join(build, "standins", "RepositoryGenerator", "RepositoryGenerator")
    work = tempfile.mkdtemp()
    try:
        manifest = {
            "packages": [{"id": "core", "name": "core", "version": "2", "nonce": "b",
                          "src": "core.zip", "line-id": "core",
                          "files": [{"name": "a.txt", "text": "first file"},
                                    {"name": "dir/b.txt", "text": "second file " * 50}],
                          "earlier": [{"version": "1", "nonce": "a",
                                       "files": [{"name": "a.txt", "text": "old"}]}]}],
            "suites": [{"name": "S", "version": "1", "nonce": "n", "packages": ["core"]}],
        }
        with open(os.path.join(work, "manifest.json"), "w") as f:
            json.dump(manifest, f)
        subprocess.run([generator, os.path.join(work, "manifest.json"), os.path.join(work, "out")],
                       check=True, stdout=subprocess.DEVNULL)
        containers = target("tarn3_container")
        for sub in ("suite", "delta"):
            for name in os.listdir(os.path.join(work, "out", sub)):
                shutil.copy(os.path.join(work, "out", sub, name), os.path.join(containers, sub + "-" + name))
        zips = target("zip_reader")
        shutil.copy(os.path.join(work, "out", "package", "core.zip"), os.path.join(zips, "package"))
        with open(os.path.join(work, "plain.txt"), "w") as f:
            f.write("plain text " * 100)
        for name, options in {"stored": ["-mx0"], "deflate": ["-mm=Deflate"],
                              "aes": ["-ppassword", "-mem=AES256"], "zipcrypto": ["-ppassword"]}.items():
            archive = os.path.join(work, name + ".zip")
            subprocess.run(["7z", "a", "-tzip", *options, archive, os.path.join(work, "plain.txt")],
                           check=True, stdout=subprocess.DEVNULL)
            shutil.copy(archive, os.path.join(zips, name))

        patches = target("bspatch")
        old = b"the old file, version one " * 4
        new = b"the new file, version two " * 4 + b"and more"
        with open(os.path.join(work, "old"), "wb") as f:
            f.write(old[:200])
        with open(os.path.join(work, "new"), "wb") as f:
            f.write(new)
        subprocess.run(["bsdiff", os.path.join(work, "old"), os.path.join(work, "new"),
                        os.path.join(work, "patch")], check=True)
        with open(os.path.join(work, "patch"), "rb") as f:
            patch = f.read()
        write(patches, "patch", bytes([len(old[:200])]) + old[:200] + patch)
        write(patches, "empty-old", b"\0" + patch)
    finally:
        shutil.rmtree(work)


def websocket_frame(first, payload):
    n = len(payload)
    if n < 126:
        head = bytes([first, n])
    elif n <= 0xFFFF:
        head = bytes([first, 126]) + n.to_bytes(2, "big")
    else:
        head = bytes([first, 127]) + n.to_bytes(8, "big")
    return head + payload


def websocket_frames():
    """Server frames as a web-socket server sends them (unmasked)."""
    folder = target("websocket_frames")
    f = websocket_frame
    seeds = {
        "text": f(0x81, b"hello"),
        "binary": f(0x82, bytes(range(40))),
        "fragments-with-ping": f(0x01, b"fra") + f(0x89, b"p") + f(0x00, b"gm") +
        f(0x80, b"ented"),
        "close": f(0x88, b"\x03\xe8bye"),
        "medium": f(0x82, b"x" * 300),
        "pong-and-text": f(0x8A, b"") + f(0x81, "h\u00e9llo \u20ac".encode()),
        "long-length": bytes([0x82, 127]) + (70000).to_bytes(8, "big") + b"x" * 16,
    }
    for name, data in seeds.items():
        write(folder, name, data)


def event_stream():
    """Server-sent events as a push server sends them."""
    folder = target("event_stream")
    seeds = {
        "command": b'id: 17\ndata: {"appId":"a","body":"b","id":"c"}\n\n',
        "keep-alive": b": keep-alive\n\n",
        "multi-line": b"event: command\r\ndata: one\r\ndata: two\r\n\r\nretry: 5000\r\n\r\n",
        "bom-and-cr": b"\xef\xbb\xbfdata: a\r\rdata:b\n\n",
    }
    for name, data in seeds.items():
        write(folder, name, data)


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    websocket_frames()
    event_stream()
    command_lines()
    wifi_elements()
    rtnetlink()
    repository(sys.argv[1])


if __name__ == "__main__":
    main()
