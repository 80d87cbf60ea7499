#!/usr/bin/env python3
"""Signed packages over HTTP on a node that trusts one key: a tampered, an unsigned and a package
signed by an untrusted key are refused with and without skipValidation and the active firmware
stays; a correctly signed package installs."""

import os
import shutil
import subprocess
import sys
import tarfile
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_support as e2e  # noqa: E402

ARGS = None


def tamper(package, out):
    """A copy of an uncompressed tar package with one payload byte changed after signing."""
    with open(package, "rb") as f:
        data = bytearray(f.read())
    with tarfile.open(package) as archive:
        member = next(m for m in archive.getmembers() if m.name.endswith("blob0.bin"))
        offset = member.offset_data + member.size // 2
    data[offset] ^= 0x01
    with open(out, "wb") as f:
        f.write(data)
    return out


class SignedPackages(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="vxsigned.")
        for name in ("trusted", "stranger"):
            subprocess.run(e2e.EMULATOR + [ARGS.vxpkg, "keygen", os.path.join(cls.work, name + ".pem"),
                            os.path.join(cls.work, name + ".pub")], check=True, stdout=subprocess.DEVNULL)
        cls.payload = os.path.join(cls.work, "payload")
        e2e.make_payload(cls.payload, "8.0.0.0")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def setUp(self):
        node_dir = e2e.copy_node(ARGS.node_template, os.path.join(tempfile.mkdtemp(dir=self.work), "node"))
        settings = os.path.join(node_dir, "NodeSettings.xml")
        with open(settings, encoding="utf-8") as f:
            text = f.read()
        with open(settings, "w", encoding="utf-8") as f:
            f.write(text.replace("</NodeSettings>", "  <TrustedKey>%s</TrustedKey>\n</NodeSettings>"
                                 % os.path.join(self.work, "trusted.pub")))
        self.node = e2e.Node(ARGS.vxhost, node_dir, os.path.join(os.path.dirname(node_dir), "vxhost.log"))
        self.addCleanup(self.node.kill)
        self.node.start()

    def package(self, name, key=None):
        return e2e.make_package(ARGS.vxpkg, self.payload, os.path.join(self.work, name + ".tar"), "8.0.0.0",
                                fmt="tar", key=os.path.join(self.work, key + ".pem") if key else None)

    def test_untrusted_packages_are_refused_whether_or_not_validation_is_skipped(self):
        signed = self.package("signed", "trusted")
        cases = {"unsigned": (self.package("unsigned"), "not signed"),
                 "stranger": (self.package("stranger", "stranger"), "trusted key"),
                 "tampered": (tamper(signed, os.path.join(self.work, "tampered.tar")), "blob0.bin")}
        before = e2e.running_version(self.node.node_dir)
        for name, (package, why) in cases.items():
            for skip in (None, True, False):
                status, body = self.node.upload(package, skip_validation=skip)
                self.assertEqual(422, status, "%s, skip %s: %s" % (name, skip, body))
                self.assertEqual(-10000, body["status"])
                self.assertIn(why, body["message"], name)
                self.assertEqual(before, e2e.running_version(self.node.node_dir))
                self.assertIsNone(e2e.active_slot(self.node.node_dir))
        state = self.node.document("upgradeStatus")["value"]
        self.assertEqual(0, state["percentComplete"])

    def test_correctly_signed_package_installs(self):
        e2e.needs_reexec(self)
        status, body = self.node.upload(self.package("good", "trusted"), skip_validation=False)
        self.assertEqual(200, status, body)
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline:
            try:
                # Fetching the status, as a client does, lets the node reset once it is installed.
                self.node.get("upgradeStatus", timeout=2)
                if self.node.firmware_version() == "8.0.0.0":
                    break
            except (OSError, ValueError, KeyError):
                pass
            time.sleep(0.1)
        self.assertEqual("8.0.0.0", e2e.running_version(self.node.node_dir))
        self.assertEqual(["fetch"], self.node.reset_waits())
        self.assertTrue(e2e.same_tree(os.path.join(self.node.node_dir, "Firmware", e2e.active_slot(self.node.node_dir)),
                                      self.payload))


if __name__ == "__main__":
    ARGS, REST = e2e.parse_args()
    e2e.run_tests(REST)
