#!/usr/bin/env python3
"""Times of a firmware's trial on a running vxhost (127.0.0.1), for scripts/bench.

    trial_times.py wait PORT               waits until no firmware is on trial (at most 120 s)
    trial_times.py confirm PORT PACKAGE    uploads PACKAGE; prints the seconds from the node serving
                                           again after its reset to the trial reading "confirmed"
    trial_times.py rollback PORT PACKAGE   uploads PACKAGE (whose health check fails); prints the
                                           seconds from the node serving the firmware on trial to
                                           the node serving the previous firmware again

The node is asked every 10 ms, each time on a new connection (an idle kept-alive connection would
hold up the node's shutdown). A line "nan STATE" says what was seen instead when the run did not
end as expected. Nothing is asserted: the figures are printed for the bench table."""

import http.client
import json
import re
import sys
import time
import uuid

HOST = "127.0.0.1"
API = "/internal/platform/"
INTERVAL = 0.01
LIMIT = 180


def get(port, name):
    """The document's value, or None when the node does not answer."""
    conn = http.client.HTTPConnection(HOST, port, timeout=2)
    try:
        conn.request("GET", API + name, headers={"Accept": "application/json"})
        reply = conn.getresponse()
        body = reply.read()
        return json.loads(body)["value"] if reply.status == 200 else None
    except (OSError, http.client.HTTPException, ValueError, KeyError):
        return None
    finally:
        conn.close()


def trial_state(status):
    trial = status.get("trial") if status else None
    return trial.get("state", "") if isinstance(trial, dict) else ""


def version(port):
    info = get(port, "upgradeInfo")
    match = re.search(r'name="Version"[^>]*>\s*([^<]*?)\s*<', info.get("extendedId", "")) if info else None
    return match.group(1) if match else None


def upload(port, package):
    boundary = "bench-" + uuid.uuid4().hex
    with open(package, "rb") as f:
        data = f.read()
    body = (("--%s\r\nContent-Disposition: form-data; name=\"package\"; filename=\"p.tar\"\r\n"
             "Content-Type: application/octet-stream\r\n\r\n" % boundary).encode() + data
            + ("\r\n--%s--\r\n" % boundary).encode())
    conn = http.client.HTTPConnection(HOST, port, timeout=120)
    try:
        conn.request("POST", API + "commands/upgrade", body=body,
                     headers={"Content-Type": "multipart/form-data; boundary=" + boundary})
        reply = conn.getresponse()
        reply.read()
        return reply.status
    finally:
        conn.close()


def until(condition):
    """Polls condition() until it returns something true; returns (that, time) or (None, None)."""
    deadline = time.monotonic() + LIMIT
    while time.monotonic() < deadline:
        found = condition()
        if found:
            return found, time.monotonic()
        time.sleep(INTERVAL)
    return None, None


def away_then_back(port):
    """Waits until the node stops answering (asking for the status, which lets a reset that waits
    for a client's fetch go), then until it answers again; returns the time it answered."""
    gone, _ = until(lambda: get(port, "upgradeStatus") is None)
    if not gone:
        return None
    _, back = until(lambda: get(port, "upgradeStatus"))
    return back


def main():
    command, port = sys.argv[1], int(sys.argv[2])
    if command == "wait":
        until(lambda: trial_state(get(port, "upgradeStatus")) not in ("onTrial", ""))
        return
    before = version(port)
    code = upload(port, sys.argv[3])
    if code != 200:
        print("nan upload-answered-%d" % code)
        return
    serving = away_then_back(port)
    if serving is None:
        print("nan no-reset")
        return
    if command == "confirm":
        state, confirmed = until(lambda: (lambda s: s if s in ("confirmed", "rolledBack") else None)(
            trial_state(get(port, "upgradeStatus"))))
        if state != "confirmed":
            print("nan %s" % state)
            return
        print("%.3f confirmed" % (confirmed - serving))
    else:
        back = away_then_back(port)
        now = version(port)
        state = trial_state(get(port, "upgradeStatus"))
        if back is None or now != before or state != "rolledBack":
            print("nan %s-on-%s" % (state or "unreachable", now))
            return
        print("%.3f rolledBack" % (back - serving))


if __name__ == "__main__":
    main()
