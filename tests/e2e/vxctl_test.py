#!/usr/bin/env python3
"""vxctl against a real vxhost: an upgrade ends with the new version confirmed and exit status 0,
plain progress lines without a terminal, and vxctl's own status fetches (not vxhost's fallback) end
the node's wait before its reset; a firmware whose health check fails ends "rolled back" with a
non-zero exit and the node on the previous firmware; a manual trial is shown by status, confirmed
by confirm, undone by rollback, and refusals (a start over a trial, nothing to confirm, nothing to
go back to) say why; a same-version reinstall ends with the node back; a refused package, an
unknown host, a refused connection and a node lost during the upload each end non-zero with a
message that says which; a node that stays away for seconds after its reset is waited for, and
the version reported is the restarted process's; a downgrade, a package for another model or a
skipped validation is shown and asked for on a terminal (driven through a pseudo-terminal), and
refused without one unless --yes, with nothing uploaded before the answer."""

import json
import os
import pty
import select
import socket
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_support as e2e  # noqa: E402

ARGS = None


class Vxctl(unittest.TestCase):
    def setUp(self):
        self.work, self.node = e2e.node_in_work_folder(self, ARGS, "vxctl.")
        self.url = "http://%s:%d" % (e2e.HOST, self.node.port)

    def package(self, version, health=None, **options):
        return e2e.package_in(self.work, ARGS.vxpkg, version, size=1 << 20, health=health, **options)

    def vxctl(self, *args):
        return e2e.run_vxctl(ARGS.vxctl, *args)

    def vxctl_on_a_terminal(self, answer, *args):
        """vxctl with a pseudo-terminal as stdin, stdout and stderr; answer is typed once it asks.
        Returns (exit status, everything it wrote)."""
        master, slave = pty.openpty()
        try:
            process = subprocess.Popen(e2e.EMULATOR + [ARGS.vxctl] + list(args), stdin=slave, stdout=slave,
                                       stderr=slave)
        finally:
            os.close(slave)
        output = b""
        asked = False
        try:
            deadline = time.monotonic() + 300
            while time.monotonic() < deadline:
                if not select.select([master], [], [], 1)[0]:
                    continue
                try:
                    chunk = os.read(master, 4096)
                except OSError:
                    chunk = b""  # every end of the terminal is closed: vxctl has ended
                if not chunk:
                    break
                output += chunk
                if not asked and b"[y/N] " in output:
                    os.write(master, answer.encode() + b"\n")
                    asked = True
            else:
                self.fail("vxctl did not end; it wrote:\n" + output.decode(errors="replace"))
            return process.wait(timeout=60), output.decode(errors="replace")
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()
            os.close(master)

    def assert_nothing_uploaded(self):
        self.assertEqual([], self.node.document("upgradeHistory")["value"]["time"])
        self.assertEqual([], self.node.document("upgradeLogs")["value"]["entries"])
        self.assertIsNone(e2e.active_slot(self.node.node_dir))

    def vxctl_in_background(self, *args):
        """vxctl started and left running, its output read as it comes; stopped at the end of the test
        on every path."""
        process = e2e.BackgroundProcess(e2e.EMULATOR + [ARGS.vxctl] + list(args))
        self.addCleanup(process.stop)
        return process

    def wait_on_trial(self, version):
        return e2e.wait_for("firmware %s on trial" % version, lambda: (lambda t: t if t and t["state"] == "onTrial"
                                                                       and t["trialVersion"] == version else None)(
            e2e.trial(self.node)))

    def restart_node(self, **settings):
        self.node.stop()
        e2e.set_node_settings(self.node.node_dir, **settings)
        self.node.start()
        self.url = "http://%s:%d" % (e2e.HOST, self.node.port)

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
        # Without a health check the node confirms the firmware once it has served a while.
        self.assertIn("firmware 6.4.0.0 confirmed", result.stdout)
        self.assertEqual("confirmed", e2e.trial(self.node)["state"])
        self.assertEqual("6.4.0.0", e2e.running_version(self.node.node_dir))
        self.assert_fetch_ended_the_reset_wait()

    def test_upgrade_ends_confirmed_or_rolled_back_by_the_health_check(self):
        e2e.needs_reexec(self)
        # In order, each on the node the one before left: (version, the health check's exit code,
        # vxctl's exit status, what vxctl says, the version the node runs afterwards). The first
        # goes back to the node's first firmware, which no slot holds; the last to a slot.
        cases = [
            ("6.4.0.0", 3, 1, "rolled back to 6.2.14.3: ", "6.2.14.3"),
            ("6.4.0.1", 0, 0, "firmware 6.4.0.1 confirmed", "6.4.0.1"),
            ("6.5.0.0", 3, 1, "rolled back to 6.4.0.1: ", "6.4.0.1"),
        ]
        for version, check, code, says, runs in cases:
            with self.subTest(version=version, check=check):
                result = self.vxctl("upgrade", self.url, self.package(version, health=e2e.health_check(check)))
                self.assertEqual(code, result.returncode, result.stdout + result.stderr)
                self.assertIn(says, result.stdout)
                self.assertEqual(runs, e2e.running_version(self.node.node_dir))
                self.assertEqual(runs, self.node.firmware_version())
                trial = e2e.trial(self.node)
                self.assertEqual("rolledBack" if code else "confirmed", trial["state"])
                record = e2e.read_status_file(self.node.node_dir)
                if code:
                    # The check's own last words are the reason, in vxctl's report and the record.
                    self.assertRegex(result.stdout, "rolled back to %s: .*health check: exit 3" % runs)
                    self.assertEqual("false", record["Upgrade_Succeeded"].lower())
                    self.assertIn(version, record["Status_Message"])
                else:
                    self.assertEqual("Upgrade Success.", record["Status_Message"])

    def test_manual_trial_is_shown_confirmed_and_rolled_back_on_request(self):
        e2e.needs_reexec(self)
        self.restart_node(TrialConfirmation="manual")
        upgrade = self.vxctl_in_background("upgrade", self.url, self.package("6.4.0.0"))
        self.wait_on_trial("6.4.0.0")
        # vxctl must have seen the trial before anything ends it, or it never says how to end it.
        upgrade.wait_for_output('confirm with "vxctl confirm %s"' % self.url)
        status = self.vxctl("status", self.url)
        self.assertEqual(0, status.returncode, status.stderr)
        self.assertRegex(status.stdout, r"trial\s+on trial\n")
        self.assertRegex(status.stdout, r"starts left\s+2\n")
        self.assertRegex(status.stdout, r"seconds left\s+\d+\n")
        self.assertRegex(status.stdout, r"trial firmware\s+6\.4\.0\.0\n")
        # The first firmware is in no slot: shown, but nothing to go back to.
        self.assertRegex(status.stdout, r"fallback firmware\s+6\.2\.14\.3\n")
        refusals = [
            (("upgrade", self.url, self.package("6.5.0.0")),
             "firmware 6.4.0.0 is on trial; confirm it or roll it back first"),
            (("rollback", self.url), "the node refused to roll back (HTTP 409"),
        ]
        for args, says in refusals:
            with self.subTest(refused=args[0]):
                refused = self.vxctl(*args)
                self.assertEqual(2, refused.returncode, refused.stdout + refused.stderr)
                self.assertIn(says, refused.stderr)
        self.assertEqual("onTrial", e2e.trial(self.node)["state"])

        confirm = self.vxctl("confirm", self.url)
        self.assertEqual(0, confirm.returncode, confirm.stdout + confirm.stderr)
        self.assertIn("firmware 6.4.0.0 confirmed", confirm.stdout)
        code, out, err = upgrade.finish()
        self.assertEqual(0, code, out + err)
        self.assertIn("firmware 6.4.0.0 confirmed", out)
        nothing = self.vxctl("confirm", self.url)
        self.assertEqual(2, nothing.returncode)
        self.assertIn("the node refused to confirm the firmware (HTTP 409", nothing.stderr)

        # A second firmware on trial; the first, confirmed, is its whole fallback: go back to it.
        upgrade = self.vxctl_in_background("upgrade", self.url, self.package("6.5.0.0"))
        trial = self.wait_on_trial("6.5.0.0")
        upgrade.wait_for_output('confirm with "vxctl confirm %s"' % self.url)
        self.assertEqual(("6.4.0.0", True), (trial["fallbackVersion"], trial["fallbackAvailable"]))
        back = self.vxctl("rollback", self.url)
        self.assertEqual(0, back.returncode, back.stdout + back.stderr)
        self.assertIn("node is back, firmware 6.4.0.0 (was 6.5.0.0)", back.stdout)
        self.assertIn("rolled back to 6.4.0.0", back.stdout)
        code, out, err = upgrade.finish()
        self.assertEqual(1, code, out + err)
        self.assertIn("rolled back to 6.4.0.0: ", out)
        self.assertEqual("6.4.0.0", e2e.running_version(self.node.node_dir))
        self.assertEqual("rolledBack", e2e.trial(self.node)["state"])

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

    def test_risky_upgrades_are_shown_and_asked_for(self):
        key = os.path.join(self.work, "key.pem")
        subprocess.run(e2e.EMULATOR + [ARGS.vxpkg, "keygen", key, key + ".pub"], check=True,
                       stdout=subprocess.DEVNULL)
        downgrade = self.package("2.0.0.0", fmt="tar", key=key)
        # (case, answer typed on a terminal or None for no terminal, vxctl's arguments, what it shows
        # of the package, what it says at the end.) Each is refused; nothing reaches the node.
        cases = [
            ("downgrade, answered n", "n", (downgrade,),
             'package p-2.0.0.0.tar: firmware 2.0.0.0 for models "ZR-4000", controllers "13", firmware tag "1"; '
             'signed',
             "not confirmed (a downgrade); nothing was uploaded"),
            ("another model, no terminal", None, (self.package("6.4.0.0", model="ZR-9999"),),
             'package p-6.4.0.0.tar.gz: firmware 6.4.0.0 for models "ZR-9999", controllers "13", firmware tag "1"; '
             'not signed',
             "this upgrade needs a confirmation (a package for another model) and there is no terminal to ask "
             "on; nothing was uploaded. The node refuses a package that does not fit it: add --skip-validation and "
             "--yes to install it anyway."),
            ("another firmware tag, no terminal", None, (self.package("6.4.0.1", tag="2"),),
             'firmware tag "2"',
             "this upgrade needs a confirmation (a package for another firmware tag) and there is no terminal"),
            ("another controller by its text, answered n", "n",
             (self.package("6.4.0.2", controller="Krona Other"),), 'controllers "Krona Other"',
             "not confirmed (a package for another controller); nothing was uploaded"),
            ("validation skipped, answered with Enter", "", (self.package("6.5.0.0"), "--skip-validation"),
             "firmware 6.5.0.0", "not confirmed (validation skipped); nothing was uploaded"),
        ]
        for case, answer, args, shows, says in cases:
            with self.subTest(case):
                if answer is None:
                    result = self.vxctl("upgrade", self.url, *args)
                    code, output = result.returncode, result.stdout + result.stderr
                else:
                    code, output = self.vxctl_on_a_terminal(answer, "upgrade", self.url, *args)
                self.assertEqual(2, code, output)
                self.assertIn("runs firmware 6.2.14.3, model ZR-4000", output)
                self.assertIn(shows, output)
                self.assertIn("warning: ", output)
                self.assertIn(says, output)
                self.assert_nothing_uploaded()

        e2e.needs_reexec(self)
        code, output = self.vxctl_on_a_terminal("y", "upgrade", self.url, downgrade)
        self.assertEqual(0, code, output)
        self.assertIn("warning: a downgrade: the package holds firmware 2.0.0.0, older than the 6.2.14.3 the node "
                      "runs", output)
        self.assertIn("node is back, firmware 2.0.0.0 (was 6.2.14.3)", output)
        self.assertEqual("2.0.0.0", e2e.running_version(self.node.node_dir))

    def test_refused_package_fails_with_the_server_message(self):
        result = self.vxctl("upgrade", self.url, self.package("9.0.0.0", model="ZR-9999"), "--yes")
        self.assertNotEqual(0, result.returncode)
        self.assertIn("going ahead without asking (--yes)", result.stderr)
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
        # Larger than the loopback's socket buffers can take in (a few MiB): the node's end comes
        # while vxctl still sends, whatever the machine's pace, so the package did not arrive whole.
        package = e2e.package_in(self.work, ARGS.vxpkg, "6.6.0.0", size=16 << 20)
        with VanishingNode() as url:
            result = self.vxctl("upgrade", url, package)
        self.assertEqual(2, result.returncode, result.stdout + result.stderr)
        self.assertIn("the connection to the node was lost during the upload", result.stderr)
        self.assertNotIn("refused", result.stderr)
        # Sizes in MiB, no empty field, and whether anything was installed.
        self.assertRegex(result.stderr, r"during the upload after \d+\.\d MiB of \d+\.\d MiB( \([^)]+\))?: ")
        self.assertIn("nothing was installed: the package did not arrive whole", result.stderr)
        self.assertNotRegex(result.stderr, r"\(\)|; \)|\(; | bytes")

    def test_node_away_after_its_reset_is_waited_for_and_the_new_process_reports(self):
        with RestartingNode(away_seconds=3) as node:
            result = self.vxctl("upgrade", node.url, self.package("6.7.0.0"), "--timeout", "120")
        self.assertEqual(0, result.returncode, result.stdout + result.stderr)
        self.assertIn("node is back, firmware 2.0.0.0 (was 1.0.0.0)", result.stdout)
        self.assertIn("node reports the upgrade as succeeded", result.stdout)
        # vxctl asked the restarted process, and only after the node had been away.
        self.assertGreaterEqual(node.first_new_request - node.went_away, 3)


class RestartingNode:
    """A stand-in node on 127.0.0.1 whose install ends at once: the old process keeps answering the
    final status (100 %) and its old version until that status was fetched twice, then goes away
    (connections refused) for away_seconds, and comes back as a new process with the new version,
    0 % and the previous upgrade's report on its event stream."""

    OLD, AWAY, NEW = "old", "away", "new"

    def __init__(self, away_seconds):
        self.away_seconds = away_seconds
        self.phase = self.OLD
        self.final_fetches = 0
        self.went_away = None
        self.first_new_request = None
        self.held = []

    def __enter__(self):
        self.server = self.listen(0)
        self.port = self.server.getsockname()[1]
        self.url = "http://%s:%d" % (e2e.HOST, self.port)
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join(timeout=10)
        if self.server is not None:
            self.server.close()
        self.drop_held()

    @staticmethod
    def listen(port):
        server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        server.bind((e2e.HOST, port))
        server.listen(16)
        server.settimeout(0.1)
        return server

    def drop_held(self):
        for conn in self.held:
            conn.close()
        self.held = []

    def serve(self):
        while not self.stop.is_set():
            if self.phase == self.AWAY:
                if time.monotonic() - self.went_away >= self.away_seconds:
                    self.server = self.listen(self.port)
                    self.phase = self.NEW
                else:
                    time.sleep(0.05)
                continue
            try:
                conn, _ = self.server.accept()
            except socket.timeout:
                continue
            conn.settimeout(5)
            try:
                self.answer(conn)
            except OSError:
                conn.close()

    def answer(self, conn):
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = conn.recv(65536)
            if not chunk:
                conn.close()
                return
            head += chunk
        line = head.split(b"\r\n", 1)[0].decode()
        if self.phase == self.NEW and self.first_new_request is None:
            self.first_new_request = time.monotonic()
        if line.startswith("GET /events"):
            stream = b"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\n: connected\n\n"
            if self.phase == self.NEW:
                report = {"outcome": "succeeded", "statusMessage": "Upgrade Success.", "upgradeVersion": "2.0.0.0"}
                stream += b"event: previousUpgrade\ndata: " + json.dumps(report).encode() + b"\n\n"
            conn.sendall(stream)
            self.held.append(conn)
            return
        if line.startswith("POST "):
            length = 0
            for header in head.split(b"\r\n\r\n", 1)[0].split(b"\r\n")[1:]:
                name, _, value = header.partition(b":")
                if name.strip().lower() == b"content-length":
                    length = int(value)
            received = len(head.split(b"\r\n\r\n", 1)[1])
            while received < length:
                chunk = conn.recv(1 << 20)
                if not chunk:
                    break
                received += len(chunk)
            self.reply(conn, {})
        elif "upgradeInfo" in line:
            version = "2.0.0.0" if self.phase == self.NEW else "1.0.0.0"
            self.reply(conn, {"value": {"extendedId": "<PropertyList><Property name=\"Version\">%s</Property>"
                                                      "</PropertyList>" % version}})
        elif "upgradeStatus" in line:
            percent = 0 if self.phase == self.NEW else 100
            self.reply(conn, {"value": {"state": 0, "percentComplete": percent}})
            if self.phase == self.OLD:
                self.final_fetches += 1
                if self.final_fetches == 2:
                    # The reset: the listener and every connection go.
                    self.server.close()
                    self.server = None
                    self.drop_held()
                    self.went_away = time.monotonic()
                    self.phase = self.AWAY
        else:
            self.reply(conn, {"value": {}})

    @staticmethod
    def reply(conn, document):
        body = json.dumps(document).encode()
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n"
                     b"Connection: close\r\n\r\n" % len(body) + body)
        conn.close()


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
    ARGS, REST = e2e.parse_args("--vxctl")
    e2e.run_tests(REST)
