#!/usr/bin/env python3
"""A device-sized upgrade: vxhost runs in a memory cgroup of 64 MiB (the cgroup v2 memory.max or
the v1 memory controller's limit) and installs a 1 GiB package uploaded through it; the node comes
back on the new firmware, whole, and its trial confirms, with no OOM kill in the cgroup and no
spool left in its storage. Where this process cannot make a memory cgroup the test says why and
is skipped."""

import argparse
import http.client
import os
import shutil
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_support as e2e  # noqa: E402

ARGS = None
MIB = 1 << 20
LIMIT = 64 * MIB
PACKAGE_BYTES = 1024 * MIB
VERSION = "9.4.0.1"


def memory_cgroup():
    """(folder of this process's memory cgroup, version 1 or 2), or (None, why not)."""
    try:
        with open("/proc/self/cgroup", encoding="utf-8") as f:
            lines = [line.rstrip("\n").split(":", 2) for line in f]
    except OSError as error:
        return None, "no /proc/self/cgroup: %s" % error
    for _, controllers, path in lines:
        if "memory" in controllers.split(","):
            folder = "/sys/fs/cgroup/memory" + path
            if os.path.exists(os.path.join(folder, "memory.limit_in_bytes")):
                return (folder, 1), ""
    for hierarchy, _, path in lines:
        if hierarchy == "0":
            for root in ("/sys/fs/cgroup", "/sys/fs/cgroup/unified"):
                folder = root + path
                try:
                    with open(os.path.join(folder, "cgroup.controllers"), encoding="utf-8") as f:
                        if "memory" in f.read().split():
                            return (folder, 2), ""
                except OSError:
                    continue
    return None, "no cgroup v1 memory controller or cgroup v2 with memory for this process"


class LimitedCgroup:
    """A child memory cgroup of LIMIT bytes; removed by close()."""

    def __init__(self):
        found, why = memory_cgroup()
        if found is None:
            raise unittest.SkipTest(why)
        parent, self.version = found
        self.folder = os.path.join(parent, "vxmem.%d" % os.getpid())
        try:
            if self.version == 2:
                # A child can limit memory only when its parent hands the controller down.
                with open(os.path.join(parent, "cgroup.subtree_control"), "w", encoding="utf-8") as f:
                    f.write("+memory")
            os.mkdir(self.folder)
        except OSError as error:
            raise unittest.SkipTest("cannot make a memory cgroup under %s: %s" % (parent, error))
        try:
            self.write("memory.limit_in_bytes" if self.version == 1 else "memory.max", str(LIMIT))
            if self.version == 2 and os.path.exists(os.path.join(self.folder, "memory.swap.max")):
                self.write("memory.swap.max", "0")
        except OSError as error:
            self.close()
            raise unittest.SkipTest("cannot limit the memory of %s: %s" % (self.folder, error))

    def write(self, name, value):
        with open(os.path.join(self.folder, name), "w", encoding="utf-8") as f:
            f.write(value)

    def read(self, name):
        with open(os.path.join(self.folder, name), encoding="utf-8") as f:
            return f.read()

    def procs(self):
        return os.path.join(self.folder, "cgroup.procs")

    def oom_kills(self):
        name = "memory.oom_control" if self.version == 1 else "memory.events"
        for line in self.read(name).splitlines():
            key, _, value = line.partition(" ")
            if key == "oom_kill":
                return int(value)
        return 0

    def close(self):
        # Its processes are gone (the node was killed first); an empty cgroup is removed.
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                os.rmdir(self.folder)
                return
            except FileNotFoundError:
                return
            except OSError:
                time.sleep(0.05)


def upload_streamed(node, package, timeout=600):
    """POSTs the package as the form's file part, read from disk piece by piece."""
    boundary = "vxmem-%d" % os.getpid()
    head = ('--%s\r\nContent-Disposition: form-data; name="package"; filename="big.tar"\r\n'
            'Content-Type: application/octet-stream\r\n\r\n' % boundary).encode()
    tail = ("\r\n--%s--\r\n" % boundary).encode()
    size = os.path.getsize(package)

    def body():
        yield head
        with open(package, "rb") as f:
            while True:
                piece = f.read(MIB)
                if not piece:
                    break
                yield piece
        yield tail

    conn = http.client.HTTPConnection(e2e.HOST, node.port, timeout=timeout)
    try:
        try:
            conn.request("POST", e2e.API + "commands/upgrade", body=body(),
                         headers={"Content-Type": "multipart/form-data; boundary=" + boundary,
                                  "Content-Length": str(len(head) + size + len(tail)), "Accept": "application/json"})
        except (BrokenPipeError, ConnectionResetError):
            # Refused before the body was taken whole: the answer is there to read.
            pass
        reply = conn.getresponse()
        return reply.status, reply.read()
    finally:
        conn.close()


class ConstantMemory(unittest.TestCase):
    def setUp(self):
        if e2e.EMULATOR:
            self.skipTest("vxhost runs under %s without binfmt_misc: no re-exec" % " ".join(e2e.EMULATOR))
        self.work = tempfile.mkdtemp(prefix="vxmem.")
        self.addCleanup(shutil.rmtree, self.work, True)
        self.cgroup = LimitedCgroup()
        self.addCleanup(self.cgroup.close)

    def make_package(self):
        """A package of 1 GiB: a small firmware file and a sparse file of zeros, so that the payload
        costs no disk; only the package itself is written (and removed with the work folder)."""
        payload = os.path.join(self.work, "payload")
        e2e.make_payload(payload, VERSION)
        with open(os.path.join(payload, "bin", "big.img"), "wb") as f:
            f.truncate(PACKAGE_BYTES)
        package = e2e.make_package(ARGS.vxpkg, payload, os.path.join(self.work, "big.tar"), VERSION, fmt="tar")
        shutil.rmtree(payload)
        return package

    def test_a_1_gib_package_installs_in_64_mib(self):
        package = self.make_package()
        node_dir = e2e.copy_node(ARGS.node_template, os.path.join(self.work, "node"), ConfirmAfter="0.5")
        # vxhost enters the cgroup before it runs (and stays there across its re-exec at the reset).
        wrapper = os.path.join(self.work, "in-cgroup")
        with open(wrapper, "w", encoding="utf-8") as f:
            f.write('#!/bin/sh\necho $$ > "%s" || exit 1\nexec "%s" "$@"\n' % (self.cgroup.procs(), ARGS.vxhost))
        os.chmod(wrapper, 0o755)
        # The body limit (512 MiB by default) raised for a package of this size.
        node = e2e.Node(wrapper, node_dir, os.path.join(self.work, "vxhost.log"),
                        extra_args=["--max-body-bytes", str(2 * PACKAGE_BYTES)])
        self.addCleanup(node.kill)
        node.start()
        self.assertIn(str(node.process.pid), self.cgroup.read("cgroup.procs").split())

        status, reply = upload_streamed(node, package)
        self.assertEqual(200, status, reply)
        # Fetching the status serves the final one, which lets the node reset at once.
        e2e.wait_for("the node back on %s" % VERSION, lambda: self.back_on(node, VERSION), timeout=600)
        trial = e2e.wait_for("the trial to confirm",
                             lambda: (lambda t: t if t and t["state"] != "onTrial" else None)(e2e.trial(node)),
                             timeout=120)
        self.assertEqual("confirmed", trial["state"], trial)
        self.assertEqual(VERSION, e2e.running_version(node_dir))
        big = os.path.join(node_dir, "Firmware", e2e.active_slot(node_dir), "bin", "big.img")
        self.assertEqual(PACKAGE_BYTES, os.path.getsize(big))
        self.assertEqual(0, self.cgroup.oom_kills(), "the kernel killed in the node's cgroup")
        self.assertEqual([], [n for n in os.listdir(node_dir) if n.startswith("Upload.spool")])

    @staticmethod
    def back_on(node, version):
        try:
            status, doc = node.get("upgradeStatus", timeout=5)
            if status != 200:
                return False
            failed = doc["value"]["state"] == -1
            if not failed:
                return node.firmware_version() == version
        except (OSError, ValueError, KeyError, AssertionError):
            return False
        raise AssertionError("the upgrade failed: %s" % doc["value"].get("attempt"))


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--vxhost", required=True)
    parser.add_argument("--vxpkg", required=True)
    parser.add_argument("--node-template", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
