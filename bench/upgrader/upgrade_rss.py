#!/usr/bin/env python3
"""The memory of one upgrade: vxhost's VmHWM (resident peak, file-backed pages included) once it
serves, idle, and its peak from the upload's first byte until the node is back on the new firmware
(vxhost re-executes itself at the reset, which starts a new mark; the samples keep the old one),
with the upload + install time. The package is streamed from disk in 1 MiB pieces.
    upgrade_rss.py PORT PID PACKAGE VERSION
prints "idle_kib peak_kib seconds state" on one line; nothing is asserted."""

import http.client
import json
import os
import sys
import threading
import time

MIB = 1 << 20


def hwm(pid):
    try:
        with open("/proc/%d/status" % pid, encoding="utf-8") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def get(port, path):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
    try:
        conn.request("GET", path)
        reply = conn.getresponse()
        return reply.status, json.loads(reply.read() or b"null")
    finally:
        conn.close()


def version(port):
    import xml.etree.ElementTree as ET
    status, doc = get(port, "/internal/platform/upgradeInfo")
    if status != 200:
        return None
    for prop in ET.fromstring(doc["value"]["extendedId"]).iter("Property"):
        if prop.get("name") == "Version":
            return (prop.text or "").strip()
    return None


def main():
    port, pid, package, wanted = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
    idle = hwm(pid)
    peak = [idle]
    done = threading.Event()

    def sample():
        while not done.is_set():
            peak[0] = max(peak[0], hwm(pid))
            time.sleep(0.01)

    sampler = threading.Thread(target=sample, daemon=True)
    sampler.start()
    boundary = "rss-%d" % os.getpid()
    head = ('--%s\r\nContent-Disposition: form-data; name="package"; filename="p.tar"\r\n'
            'Content-Type: application/octet-stream\r\n\r\n' % boundary).encode()
    tail = ("\r\n--%s--\r\n" % boundary).encode()

    def body():
        yield head
        with open(package, "rb") as f:
            while True:
                piece = f.read(MIB)
                if not piece:
                    break
                yield piece
        yield tail

    start = time.monotonic()
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
    conn.request("POST", "/internal/platform/commands/upgrade", body=body(),
                 headers={"Content-Type": "multipart/form-data; boundary=" + boundary,
                          "Content-Length": str(len(head) + os.path.getsize(package) + len(tail))})
    code = conn.getresponse().status
    conn.close()
    state, end = "HTTP %d" % code, None
    deadline = time.monotonic() + 600
    while code == 200 and time.monotonic() < deadline:
        try:
            status, doc = get(port, "/internal/platform/upgradeStatus")
            if status == 200:
                value = doc["value"]
                if end is None and value["state"] != 1:
                    state = "%s %s" % (value["state"], value["percentComplete"])
                    end = time.monotonic()
                    if value["state"] == -1:
                        break
            if end is not None and version(port) == wanted:
                break
        except (OSError, ValueError, KeyError, http.client.HTTPException):
            pass
        time.sleep(0.02)
    done.set()
    sampler.join()
    print(idle, peak[0], "%.2f" % ((end or time.monotonic()) - start), state.replace(" ", "/"))


if __name__ == "__main__":
    main()
