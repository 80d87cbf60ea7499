#!/usr/bin/env python3
"""Refusals a node can make from an upload's headers or first bytes come before the body is sent
whole: a package announced larger than the free storage (or than the disk can hold with its spool),
and a file that begins like no archive.
Each answer arrives while most of the body is still unsent, carries the reason in the client's
language (sizes in MiB), and vxctl shows the same reason. While an upload is under way the status
document tells who sends it and how much has arrived."""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_support as e2e  # noqa: E402

ARGS = None
MIB = 1 << 20


class EarlyRefusal(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="vxearly.")
        self.addCleanup(shutil.rmtree, self.work, True)

    def start_node(self, **settings):
        node_dir = e2e.copy_node(ARGS.node_template, tempfile.mkdtemp(prefix="node.", dir=self.work) + "/node",
                                 **settings)
        node = e2e.Node(ARGS.vxhost, node_dir, os.path.join(self.work, "vxhost.log"))
        self.addCleanup(node.kill)
        node.start()
        return node

    def test_refusals_come_before_the_body_is_sent_whole(self):
        # (case, node settings, announced file size, first bytes sent, language, status, reason parts)
        cases = [
            ("no room", {"StorageCapacity": 100 * MIB, "StorageUsed": 0}, 200 * MIB, b"", "en", 507,
             ("200 MiB", "100 MiB")),
            ("no room, German", {"StorageCapacity": 100 * MIB, "StorageUsed": 0}, 200 * MIB, b"", "de", 507,
             ("200 MiB", "100 MiB", "Speicher")),
            ("not an archive", {}, 8 * MIB, b"This is a text file, not a package.\n" * 40, "en", 400,
             ("not an upgrade package",)),
            ("not an archive, German", {}, 8 * MIB, b"%PDF-1.7\n" + bytes(1024), "de", 400,
             ("kein Aktualisierungspaket",)),
        ]
        for case, settings, file_size, first, language, status, parts in cases:
            with self.subTest(case):
                node = self.start_node(**settings)
                head = e2e.form_head("package.bin")
                upload = e2e.PartialUpload(node, len(head) + file_size + len(e2e.FORM_TAIL), language)
                self.addCleanup(upload.close)
                upload.send(head + first)
                # The node answers now, with most of the announced body never sent.
                got, body = upload.answer()
                self.assertEqual(status, got, body)
                for part in parts:
                    self.assertIn(part, body["message"])
                # The status keeps the refusal and its reason, in the reader's language (a client whose
                # connection the early answer reset reads it there).
                status_code, document = node.get("upgradeStatus", headers={"Accept": "application/json",
                                                                           "Accept-Language": language})
                self.assertEqual(200, status_code)
                kept = document["value"]["upload"]
                self.assertEqual("refused", kept["state"], kept)
                for part in parts:
                    self.assertIn(part, kept["reason"])
                upload.close()
                node.kill()

    def test_storage_rules_from_the_headers_come_in_the_order_of_a_start(self):
        # (case, node settings, bytes in the inactive slot, announced file size, status, what the
        # answer says, the attempt's phase once the upload is over)
        cases = [
            ("free storage below the node's minimum", {"StorageCapacity": 4095, "StorageUsed": 0,
                                                       "UpgradeMinimumStorage": 4096}, 0, MIB, 507,
             "Upgrade failed to start: Insufficient storage capacity for upgrade.", "refused"),
            ("larger than the room", {"StorageCapacity": 200 * MIB, "StorageUsed": 0}, 0, 400 * MIB, 507,
             "Upgrade failed to start: The package (400 MiB) is larger than the node's free storage (200 MiB).",
             "refused"),
            ("fits once the inactive slot is cleared", {"StorageCapacity": 200 * MIB, "StorageUsed": 0}, 300 * MIB,
             400 * MIB, None, "", "failed"),
        ]
        for case, settings, slot_bytes, file_size, status, says, ends in cases:
            with self.subTest(case):
                node_dir = e2e.copy_node(ARGS.node_template,
                                         tempfile.mkdtemp(prefix="node.", dir=self.work) + "/node", **settings)
                if slot_bytes:
                    # The slot the install would clear (no slot is active yet): a sparse file of that size.
                    os.makedirs(os.path.join(node_dir, "Firmware", "A"))
                    with open(os.path.join(node_dir, "Firmware", "A", "old.bin"), "wb") as f:
                        f.truncate(slot_bytes)
                node = e2e.Node(ARGS.vxhost, node_dir, os.path.join(self.work, "vxhost.log"))
                self.addCleanup(node.kill)
                node.start()
                head = e2e.form_head("p.tar.gz")
                upload = e2e.PartialUpload(node, len(head) + file_size + len(e2e.FORM_TAIL))
                self.addCleanup(upload.close)
                upload.send(head + b"\x1f\x8b\x08" + bytes(64 * 1024))
                if status is not None:
                    got, body = upload.answer()
                    self.assertEqual((status, says), (got, body["message"]))
                    record = e2e.read_status_file(node_dir)
                    self.assertEqual(("Start upgrade failed: " + says[len("Upgrade failed to start: "):], "false"),
                                     (record["Status_Message"], record["Upgrade_Succeeded"].lower()))
                    # Logged for the device's user, as a refused start is.
                    user = [line for line in node.log_text(True).splitlines() if "[sensor]" in line]
                    self.assertTrue(any(says[len("Upgrade failed to start: "):].split(" (")[0] in line
                                        for line in user), user)
                else:
                    # Taken: the node receives it (the attempt says so), until the client stops sending.
                    taken = e2e.wait_for("the upload received", lambda: (
                        lambda a: a if a["phase"] == "receiving" and a["bytesReceived"] > 0 else None)(
                            node.document("upgradeStatus")["value"]["attempt"]), timeout=30)
                    self.assertEqual(len(head) + file_size + len(e2e.FORM_TAIL), taken["bytesExpected"])
                upload.close()
                attempt = e2e.wait_for("the attempt's end", lambda: (
                    lambda a: a if a["ended"] else None)(node.document("upgradeStatus")["value"]["attempt"]),
                    timeout=30)
                self.assertEqual(ends, attempt["phase"], attempt)
                node.kill()

    def test_the_spool_and_the_install_need_room_on_the_disk_together(self):
        # The node on a disk of its own (a 64 MiB tmpfs) and without storage figures in its
        # settings (its minimum below the disk): the package is spooled there while the install
        # writes the slot there too.
        disk = os.path.join(self.work, "disk")
        os.mkdir(disk)
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64m", "tmpfs", disk], capture_output=True)
        if mounted.returncode != 0:
            self.skipTest("cannot mount a tmpfs here: %s" % mounted.stderr.decode(errors="replace").strip())
        self.addCleanup(subprocess.run, ["umount", "-l", disk])
        node_dir = e2e.copy_node(ARGS.node_template, os.path.join(disk, "node"), UpgradeMinimumStorage=MIB)
        node = e2e.Node(ARGS.vxhost, node_dir, os.path.join(self.work, "vxhost.log"))
        self.addCleanup(node.kill)
        node.start()
        head = e2e.form_head("p.tar.gz")
        # (announced file size, refused): 40 MiB fits the disk once, not twice; 20 MiB fits twice.
        for file_size, refused in ((40 * MIB, True), (20 * MIB, False)):
            with self.subTest(file_size):
                upload = e2e.PartialUpload(node, len(head) + file_size + len(e2e.FORM_TAIL))
                self.addCleanup(upload.close)
                upload.send(head + b"\x1f\x8b\x08" + bytes(64 * 1024))
                if refused:
                    got, body = upload.answer()
                    self.assertEqual(507, got, body)
                    self.assertIn("The package (40 MiB) is larger than the node's free storage", body["message"])
                else:
                    e2e.wait_for("the upload received", lambda: (
                        lambda a: a if a["phase"] == "receiving" and a["bytesReceived"] > 0 else None)(
                            node.document("upgradeStatus")["value"]["attempt"]), timeout=30)
                upload.close()
                e2e.wait_for("the attempt's end", lambda: (
                    lambda a: a if a["ended"] else None)(node.document("upgradeStatus")["value"]["attempt"]),
                    timeout=30)
        # The cut upload's spool goes with its request, which the router ends after the attempt.
        e2e.wait_for("the cut upload's spool removed",
                     lambda: not [n for n in os.listdir(node_dir) if n.startswith("Upload.spool")], timeout=30)
        node.kill()

    def test_vxctl_shows_the_same_reason(self):
        node = self.start_node()
        text = os.path.join(self.work, "notes.txt")
        with open(text, "w") as f:
            f.write("not a package\n" * 100)
        result = subprocess.run(e2e.EMULATOR + [ARGS.vxctl, "upgrade", "http://%s:%d" % (e2e.HOST, node.port), text],
                                capture_output=True, text=True, timeout=120)
        self.assertNotEqual(0, result.returncode)
        self.assertIn("not an upgrade package", result.stdout + result.stderr)

    def test_status_tells_the_upload_under_way(self):
        node = self.start_node()
        # A refusal first: the next upload replaces it.
        refused = e2e.PartialUpload(node, 64 * 1024)
        self.addCleanup(refused.close)
        refused.send(e2e.form_head("notes.txt") + b"not a package\n" * 64)
        self.assertEqual(400, refused.answer()[0])
        refused.close()
        self.assertEqual("refused", node.document("upgradeStatus")["value"]["upload"]["state"])
        file_size = 4 * MIB
        head = e2e.form_head("p.tar.gz")
        total = len(head) + file_size + len(e2e.FORM_TAIL)
        upload = e2e.PartialUpload(node, total, client="vxctl")
        self.addCleanup(upload.close)
        upload.send(head + b"\x1f\x8b\x08" + bytes(MIB - 3))
        shown = e2e.wait_for("the upload in the status", lambda: (
            lambda u: u if u["state"] == "receiving" and u["bytesReceived"] >= len(head) + MIB else None)(
                node.document("upgradeStatus")["value"]["upload"]), timeout=30)
        self.assertEqual(("vxctl", total, ""), (shown["client"], shown["bytesExpected"], shown["reason"]))
        upload.send(bytes(file_size - MIB) + e2e.FORM_TAIL)
        got, body = upload.answer()
        # Not a readable archive after all: refused once whole, and the upload is over.
        self.assertEqual(400, got, body)
        self.assertEqual({"state": "none", "client": "", "bytesReceived": 0, "bytesExpected": 0, "reason": ""},
                         node.document("upgradeStatus")["value"]["upload"])


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--vxhost", required=True)
    parser.add_argument("--vxpkg", required=True)
    parser.add_argument("--vxctl", required=True)
    parser.add_argument("--node-template", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
