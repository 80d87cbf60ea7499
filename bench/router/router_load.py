#!/usr/bin/env python3
"""Hostile load on a node server on 127.0.0.1, for scripts/bench; prints one line of figures.

  router_load.py slow PORT SECONDS
      100 slow clients (one header byte a second, reconnecting when cut) and 100 idle
      connections held open, while a probe GETs upgradeStatus on a fresh connection every 20 ms:
      prints "p50_ms p99_ms answered probes".
  router_load.py probe PORT SECONDS
      the same probes without the load.
  router_load.py attack PORT SECONDS
      an endless request line, a 64 MiB header line and an endless chunked body to the upgrade
      command at once, each started again when the server closes it: prints "bytes_sent".
Everything stops by itself after SECONDS."""

import selectors
import socket
import sys
import threading
import time

HOST = "127.0.0.1"
PATH = "/internal/platform/upgradeStatus"


def connect(port):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setblocking(False)
    sock.connect_ex((HOST, port))
    return sock


def probes(port, seconds, stop):
    latencies = []
    sent = 0
    end = time.monotonic() + seconds
    while time.monotonic() < end and not stop.is_set():
        sent += 1
        start = time.monotonic()
        try:
            with socket.create_connection((HOST, port), timeout=5) as sock:
                sock.sendall(("GET %s HTTP/1.1\r\nHost: n\r\nConnection: close\r\n\r\n" % PATH).encode())
                answer = b""
                while True:
                    chunk = sock.recv(65536)
                    if not chunk:
                        break
                    answer += chunk
            if answer.startswith(b"HTTP/1.1 200"):
                latencies.append((time.monotonic() - start) * 1000.0)
        except OSError:
            pass
        time.sleep(0.02)
    return latencies, sent


def slow_load(port, stop):
    """100 slow clients and 100 idle connections until stop is set."""
    selector = selectors.DefaultSelector()
    request = ("GET %s HTTP/1.1\r\nHost: slow\r\nX-Pad: %s\r\n\r\n" % (PATH, "p" * 64)).encode()
    clients = {}

    def open_client(kind):
        sock = connect(port)
        clients[sock] = [kind, 0]
        selector.register(sock, selectors.EVENT_READ)

    for _ in range(100):
        open_client("slow")
        open_client("idle")
    next_tick = time.monotonic()
    while not stop.is_set():
        timeout = max(0.0, next_tick - time.monotonic())
        for key, _ in selector.select(timeout):
            sock = key.fileobj
            try:
                data = sock.recv(65536)
            except OSError:
                data = b""
            if not data:
                kind = clients.pop(sock)[0]
                selector.unregister(sock)
                sock.close()
                open_client(kind)
        if time.monotonic() >= next_tick:
            next_tick += 1.0
            for sock, state in list(clients.items()):
                if state[0] == "slow" and state[1] < len(request):
                    try:
                        sock.send(request[state[1]:state[1] + 1])
                        state[1] += 1
                    except OSError:
                        pass
    for sock in clients:
        sock.close()


def attack(port, seconds):
    end = time.monotonic() + seconds
    sent = [0]
    heads = [
        (b"GET /", b"a" * 65536),
        (b"GET %s HTTP/1.1\r\nHost: n\r\nX-Big: " % PATH.encode(), b"h" * 65536),
        (b"POST /internal/platform/commands/upgrade HTTP/1.1\r\nHost: n\r\nContent-Type: multipart/form-data; "
         b"boundary=xxxxxxxx\r\nTransfer-Encoding: chunked\r\n\r\n", b"10000\r\n" + b"c" * 65536 + b"\r\n"),
    ]
    header_cap = 64 << 20

    def run(head, filler, cap):
        while time.monotonic() < end:
            try:
                with socket.create_connection((HOST, port), timeout=2) as sock:
                    sock.sendall(head)
                    total = len(head)
                    while time.monotonic() < end and (cap is None or total < cap):
                        sock.sendall(filler)
                        total += len(filler)
                        sent[0] += len(filler)
            except OSError:
                time.sleep(0.01)

    threads = [threading.Thread(target=run, args=(h, f, header_cap if i == 1 else None)) for i, (h, f) in
               enumerate(heads)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return sent[0]


def main():
    mode, port, seconds = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
    if mode == "attack":
        print(attack(port, seconds))
        return
    stop = threading.Event()
    loader = None
    if mode == "slow":
        loader = threading.Thread(target=slow_load, args=(port, stop))
        loader.start()
        time.sleep(1.0)
    try:
        latencies, sent = probes(port, seconds, stop)
    finally:
        stop.set()
        if loader:
            loader.join()
    latencies.sort()
    pick = lambda q: latencies[min(len(latencies) - 1, int(q * len(latencies)))] if latencies else float("nan")
    print("%.2f %.2f %d %d" % (pick(0.50), pick(0.99), len(latencies), sent))


if __name__ == "__main__":
    main()
