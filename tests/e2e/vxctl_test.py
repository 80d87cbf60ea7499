#!/usr/bin/env python3
"""vxctl against a real vxhost: an upgrade ends with the new version and exit status 0, plain
progress lines without a terminal, and vxctl's own status fetches (not vxhost's fallback) end the
node's wait before its reset; a same-version reinstall ends with the node back; a refused package,
an unknown host, a refused connection and a node lost during the upload each end non-zero with a
message that says which."""

import argparse
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_support as e2e  # noqa: E402

ARGS = None


class Vxctl(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="vxctl.")
        self.addCleanup(shutil.rmtree, self.work, True)
        node_dir = e2e.copy_node(ARGS.node_template, os.path.join(self.work, "node"))
        self.node = e2e.Node(ARGS.vxhost, node_dir, os.path.join(self.work, "vxhost.log"))
        self.addCleanup(self.node.kill)
        self.node.start()
        self.url = "http://%s:%d" % (e2e.HOST, self.node.port)

    def package(self, version, **fit):
        payload = os.path.join(self.work, "payload-" + version)
        e2e.make_payload(payload, version, size=1 << 20)
        return e2e.make_package(ARGS.vxpkg, payload, os.path.join(self.work, "p-%s.tar.gz" % version), version, **fit)

    def vxctl(self, *args):
        return subprocess.run(e2e.EMULATOR + [ARGS.vxctl] + list(args), capture_output=True, text=True, timeout=300)

    def assert_fetch_ended_the_reset_wait(self, resets=1):
        self.assertEqual(["fetch"] * resets, self.node.reset_waits())

    def test_upgrade_reports_the_new_version(self):
        e2e.needs_reexec(self)
        result = self.vxctl("upgrade", self.url, self.package("6.4.0.0"))
        self.assertEqual(0, result.returncode, result.stdout + result.stderr)
        self.assertIn("runs firmware 6.2.14.3", result.stdout)
        # Without a terminal: plain progress lines.
        self.assertIn("upload 100 %", result.stdout)
        self.assertIn("install 100 %", result.stdout)
        self.assertIn("node is back, firmware 6.4.0.0 (was 6.2.14.3)", result.stdout)
        self.assertIn("node reports the upgrade as succeeded", result.stdout)
        self.assertEqual("6.4.0.0", e2e.running_version(self.node.node_dir))
        self.assert_fetch_ended_the_reset_wait()

    def test_same_version_reinstall_ends_with_the_node_back(self):
        package = self.package("6.5.0.0")
        self.assertEqual(0, self.vxctl("upgrade", self.url, package).returncode)
        # No upgrade starts over a trial: the reinstall waits until 6.5.0.0 is confirmed.
        deadline = time.monotonic() + 60
        while self.node.document("upgradeStatus")["value"]["trial"]["state"] == "onTrial":
            self.assertLess(time.monotonic(), deadline, "the trial of 6.5.0.0 never ended")
            time.sleep(0.1)
        again = self.vxctl("upgrade", self.url, package, "--timeout", "0")
        self.assertEqual(0, again.returncode, again.stdout + again.stderr)
        self.assertIn("node is back, firmware 6.5.0.0 (was 6.5.0.0)", again.stdout)
        self.assert_fetch_ended_the_reset_wait(2)

    def test_refused_package_fails_with_the_server_message(self):
        result = self.vxctl("upgrade", self.url, self.package("9.0.0.0", model="ZR-9999"))
        self.assertNotEqual(0, result.returncode)
        self.assertIn("the node refused the package (HTTP 422, status -10000 kERROR_VALIDATION):\n"
                      "  Upgrade failed to start: The upgrade package is incompatible with this device",
                      result.stderr)
        self.assertIsNone(e2e.active_slot(self.node.node_dir))

    def test_info_and_errors(self):
        result = self.vxctl("info", self.url)
        self.assertEqual(0, result.returncode, result.stderr)
        self.assertRegex(result.stdout, r"serialNumber\s+402117")
        self.assertRegex(result.stdout, r"firmware\s+6\.2\.14\.3")
        missing = self.vxctl("upgrade", self.url, os.path.join(self.work, "nothing.tar"))
        self.assertEqual(2, missing.returncode)
        self.assertIn("cannot open the package", missing.stderr)
        refused = self.vxctl("status", "http://127.0.0.1:%d" % e2e.free_port())
        self.assertEqual(2, refused.returncode)
        self.assertIn("connection refused by 127.0.0.1:", refused.stderr)
        unknown = self.vxctl("status", "http://no-such-node.invalid:8080")
        self.assertEqual(2, unknown.returncode)
        self.assertIn('unknown host "no-such-node.invalid"', unknown.stderr)
        bad = self.vxctl("status", "ftp://node")
        self.assertEqual(2, bad.returncode)
        self.assertIn("not a node address", bad.stderr)
        self.assertIn("0 waits without limit", self.vxctl("--help").stdout)

    def test_node_lost_during_the_upload_is_not_a_refusal(self):
        with VanishingNode() as url:
            result = self.vxctl("upgrade", url, self.package("6.6.0.0"))
        self.assertEqual(2, result.returncode, result.stdout + result.stderr)
        self.assertIn("the connection to the node was lost during the upload", result.stderr)
        self.assertNotIn("refused", result.stderr)


class VanishingNode:
    """A stand-in node on 127.0.0.1 that answers the identity documents, keeps /events open, and
    closes the connection after the first 64 KiB of an upload, as a node that dies would."""

    def __enter__(self):
        self.server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.server.bind((e2e.HOST, 0))
        self.server.listen(8)
        self.server.settimeout(0.2)
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()
        return "http://%s:%d" % (e2e.HOST, self.server.getsockname()[1])

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join(timeout=10)
        self.server.close()

    def serve(self):
        held = []
        while not self.stop.is_set():
            try:
                conn, _ = self.server.accept()
            except socket.timeout:
                continue
            conn.settimeout(5)
            try:
                head = b""
                while b"\r\n\r\n" not in head:
                    chunk = conn.recv(4096)
                    if not chunk:
                        break
                    head += chunk
                line = head.split(b"\r\n", 1)[0]
                if line.startswith(b"GET /events"):
                    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\n: connected\n\n")
                    held.append(conn)
                    continue
                if line.startswith(b"GET "):
                    body = json.dumps({"value": {"extendedId": "<PropertyList><Property name=\"Version\">1.0.0.0"
                                                               "</Property></PropertyList>"}}).encode()
                    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n"
                                 b"Connection: close\r\n\r\n" % len(body) + body)
                else:
                    received = len(head)
                    while received < 64 * 1024:
                        chunk = conn.recv(65536)
                        if not chunk:
                            break
                        received += len(chunk)
            except OSError:
                pass
            conn.close()
        for conn in held:
            conn.close()


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--vxhost", required=True)
    parser.add_argument("--vxpkg", required=True)
    parser.add_argument("--vxctl", required=True)
    parser.add_argument("--node-template", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
