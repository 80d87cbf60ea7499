#!/usr/bin/env python3
"""vxctl against a real vxhost: an upgrade ends with the new version and exit status 0, plain
progress lines without a terminal; a refused package and an unreachable node end non-zero with a
clear message."""

import argparse
import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_support as e2e  # noqa: E402

ARGS = None


class Vxctl(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="vxctl.")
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

    def test_upgrade_reports_the_new_version(self):
        e2e.needs_reexec(self)
        result = self.vxctl("upgrade", self.url, self.package("6.4.0.0"))
        self.assertEqual(0, result.returncode, result.stdout + result.stderr)
        self.assertIn("runs firmware 6.2.14.3", result.stdout)
        # Without a terminal: plain progress lines.
        self.assertIn("upload 100 %", result.stdout)
        self.assertIn("install 100 %", result.stdout)
        self.assertIn("node is back, firmware 6.4.0.0 (was 6.2.14.3)", result.stdout)
        self.assertIn("node reports: Previous upgrade was successful.", result.stdout)
        self.assertEqual("6.4.0.0", e2e.running_version(self.node.node_dir))

    def test_refused_package_fails_with_the_server_message(self):
        result = self.vxctl("upgrade", self.url, self.package("9.0.0.0", model="ZR-9999"))
        self.assertNotEqual(0, result.returncode)
        self.assertIn("HTTP 422", result.stderr)
        self.assertIn("incompatible with this device", result.stderr)
        self.assertIsNone(e2e.active_slot(self.node.node_dir))

    def test_info_and_errors(self):
        result = self.vxctl("info", self.url)
        self.assertEqual(0, result.returncode, result.stderr)
        self.assertRegex(result.stdout, r"serialNumber\s+402117")
        self.assertRegex(result.stdout, r"firmware\s+6\.2\.14\.3")
        missing = self.vxctl("upgrade", self.url, os.path.join(self.work, "nothing.tar"))
        self.assertEqual(2, missing.returncode)
        self.assertIn("cannot open the package", missing.stderr)
        unreachable = self.vxctl("status", "http://127.0.0.1:1")
        self.assertEqual(2, unreachable.returncode)
        self.assertIn("no answer", unreachable.stderr)
        bad = self.vxctl("status", "ftp://node")
        self.assertEqual(2, bad.returncode)
        self.assertIn("not a node address", bad.stderr)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--vxhost", required=True)
    parser.add_argument("--vxpkg", required=True)
    parser.add_argument("--vxctl", required=True)
    parser.add_argument("--node-template", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
