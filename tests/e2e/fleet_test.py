"""Fleet end to end: vxhost nodes on 127.0.0.1 as clients of the DDI server double (ddi_double.py),
which keeps hawkBit's rules: a rollout to many nodes, a wrong hash, a cut download, an upload during
a deployment, a cancel, a closed window, download-only, a force-quit, a misbehaving server, kills at
random moments, TLS with a test CA, and Debian's swupdate against the double."""

import argparse
import fcntl
import hashlib
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_support as e2e  # noqa: E402
from ddi_double import DdiDouble  # noqa: E402

ARGS = None
# Each node of a run has its own serial number, which is its controller id.
SERIALS = iter(range(710000, 720000))


def fleet_settings(node_dir, serial, url, extra=""):
    """Gives the node its own serial number and a fleet connection to url."""
    path = os.path.join(node_dir, "NodeSettings.xml")
    with open(path, encoding="utf-8") as f:
        text = f.read()
    text = text.replace("<SerialNumber>402117</SerialNumber>", "<SerialNumber>%d</SerialNumber>" % serial)
    defaults = (("MinPollSeconds", "0.2"), ("MaxPollSeconds", "2"), ("RetryMinSeconds", "0.2"),
                ("RetryMaxSeconds", "1"), ("StallSeconds", "3"), ("RequestTimeoutSeconds", "5"))
    # An element of extra takes the place of the default of the same name.
    kept = "".join("<%s>%s</%s>" % (name, value, name) for name, value in defaults if "<%s>" % name not in extra)
    fleet = "<Fleet><ServerUrl>%s</ServerUrl><Tenant>DEFAULT</Tenant>%s%s</Fleet>" % (url, kept, extra)
    text = text.replace("</NodeSettings>", fleet + "\n</NodeSettings>")
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def feedback_sequence_ok(statuses):
    """What the API allows for one action: intermediate states with finished "none", one final
    closed state last, and nothing after it."""
    if not statuses:
        return False
    *before, last = statuses
    if last["execution"] != "closed" or last["result"]["finished"] not in ("success", "failure"):
        return False
    for s in before:
        if s["execution"] == "closed" or s["result"]["finished"] != "none":
            return False
    return True


class Fleet:
    """N vxhost nodes pointed at one double; every process and folder goes on every path."""

    def __init__(self, test, double, count, extra=""):
        self.tmp = tempfile.mkdtemp(prefix="vx-fleet-")
        test.addCleanup(shutil.rmtree, self.tmp, True)
        self.nodes = []
        self.ids = []
        for i in range(count):
            serial = next(SERIALS)
            node_dir = e2e.copy_node(ARGS.node_template, os.path.join(self.tmp, "node%d" % i))
            fleet_settings(node_dir, serial, double.url, extra)
            node = e2e.Node(ARGS.vxhost, node_dir, os.path.join(self.tmp, "node%d.log" % i))
            test.addCleanup(node.kill)
            self.nodes.append(node)
            self.ids.append(str(serial))

    def start(self):
        for node in self.nodes:
            node.start(timeout=60)


def package(test, version, folder, signed_key=None, health=None):
    """A small package; health, when given, is the exit status of its bin/health-check."""
    payload = os.path.join(folder, "payload-" + version)
    e2e.make_payload(payload, version, files=1, size=16 * 1024)
    if health is not None:
        check = os.path.join(payload, "bin", "health-check")
        with open(check, "w", encoding="utf-8") as f:
            f.write("#!/bin/sh\necho health check of %s\nexit %d\n" % (version, health))
        os.chmod(check, 0o755)
    out = os.path.join(folder, "fw-%s.tar.gz" % version)
    e2e.make_package(ARGS.vxpkg, payload, out, version, key=signed_key)
    with open(out, "rb") as f:
        return f.read()


class FleetTest(unittest.TestCase):

    def double(self, **kw):
        d = DdiDouble(**kw).start()
        self.addCleanup(d.stop)
        return d

    def folder(self):
        path = tempfile.mkdtemp(prefix="vx-fleet-pkg-")
        self.addCleanup(shutil.rmtree, path, True)
        return path

    def test_rollout_reaches_every_node_once(self):
        """One deployment to N nodes: each downloads, installs, restarts and reports closed/success
        once, with a feedback sequence the API allows, and sends its config data when asked."""
        e2e.needs_reexec(self)
        d = self.double()
        fleet = Fleet(self, d, ARGS.nodes)
        fleet.start()
        artifact = package(self, "7.0.0.1", self.folder())
        started = time.monotonic()
        actions = d.deploy(fleet.ids, artifact, "7.0.0.1")
        ok = d.wait_for(lambda: all(a in d.targets[c].closed for c, a in actions.items()), 120 + 20 * ARGS.nodes)
        elapsed = time.monotonic() - started
        print("rollout of one package to %d nodes: %.1f s" % (len(fleet.nodes), elapsed))
        self.assertTrue(ok, "not every node closed its action: %s" % {
            c: [s["execution"] for s in d.feedback(c, a)] for c, a in actions.items()})
        for node, cid in zip(fleet.nodes, fleet.ids):
            statuses = d.feedback(cid, actions[cid])
            self.assertTrue(feedback_sequence_ok(statuses), "%s: %s" % (cid, statuses))
            self.assertEqual("success", statuses[-1]["result"]["finished"], statuses[-1])
            self.assertEqual("7.0.0.1", e2e.running_version(node.node_dir))
            self.assertTrue(any(s["execution"] == "proceeding" and s["result"].get("progress") for s in statuses))
            # Success only after the trial confirmed the firmware.
            self.assertIn("firmware 7.0.0.1 on trial", [" ".join(s["details"]) for s in statuses])
            config = d.target(cid).config_data
            self.assertEqual(cid, config["serialNumber"], config)
            # Every feedback carried the action's id and came while the action was open.
            self.assertEqual([], [r for r in d.requests_of(cid) if r.get("no_id") or r.get("refused")])
            info = node.document("upgradeInfo")["value"]
            self.assertEqual(d.url, info["fleetServer"])
            self.assertEqual(cid, info["fleetControllerId"])

    def test_kills_at_random_moments_each_node_finishes_its_report_once(self):
        """SIGKILL at random moments of a rollout (download, install, reset, report), then a restart:
        each node finishes its report, and no action gets two different results."""
        e2e.needs_reexec(self)
        d = self.double()
        fleet = Fleet(self, d, ARGS.kill_nodes)
        fleet.start()
        folder = self.folder()
        payload = os.path.join(folder, "payload")
        # Large enough that a kill can land in the download and in the install.
        e2e.make_payload(payload, "7.0.0.4", files=2, size=8 << 20)
        out = e2e.make_package(ARGS.vxpkg, payload, os.path.join(folder, "fw.tar"), "7.0.0.4", fmt="tar")
        with open(out, "rb") as f:
            artifact = f.read()
        rng = random.Random(ARGS.seed)
        actions = d.deploy(fleet.ids, artifact, "7.0.0.4")
        kills = 0
        for round_ in range(2):
            for node, cid in zip(fleet.nodes, fleet.ids):
                if actions[cid] in d.targets[cid].closed:
                    continue
                time.sleep(rng.uniform(0, 0.6))
                node.kill()
                kills += 1
                node.start(timeout=60)
        self.assertTrue(d.wait_for(lambda: all(a in d.targets[c].closed for c, a in actions.items()), 300),
                        {c: [s["execution"] for s in d.feedback(c, a)] for c, a in actions.items()})
        print("%d kills over %d nodes" % (kills, len(fleet.nodes)))
        for node, cid in zip(fleet.nodes, fleet.ids):
            statuses = d.feedback(cid, actions[cid])
            finals = [s for s in statuses if s["execution"] == "closed"]
            first = statuses.index(finals[0])
            self.assertTrue(all(s == finals[0] for s in statuses[first:]), statuses[first:])
            self.assertEqual("success", finals[0]["result"]["finished"], finals[0])
            self.assertEqual("7.0.0.4", e2e.running_version(node.node_dir))

    def test_failing_health_check_reports_failure_after_the_rollback(self):
        e2e.needs_reexec(self)
        d = self.double()
        fleet = Fleet(self, d, 1)
        fleet.start()
        artifact = package(self, "7.0.0.6", self.folder(), health=1)
        cid = fleet.ids[0]
        action = d.deploy([cid], artifact, "7.0.0.6")[cid]
        self.assertTrue(d.wait_for(lambda: action in d.targets[cid].closed, 180), d.feedback(cid, action))
        statuses = d.feedback(cid, action)
        self.assertTrue(feedback_sequence_ok(statuses), statuses)
        self.assertEqual("failure", statuses[-1]["result"]["finished"])
        self.assertIn("rolled back", " ".join(statuses[-1]["details"]))
        self.assertEqual("6.2.14.3", e2e.running_version(fleet.nodes[0].node_dir))
        # The node's own history: the fleet's attempt, which rolled back (never "succeeded"). The
        # report may come before the node's reset into the fallback, whose start ends the attempt:
        # read it once the node's attempt says so.
        node = fleet.nodes[0]
        e2e.wait_for("the attempt ended rolled back",
                     lambda: node.document("upgradeStatus")["value"]["attempt"]["phase"] == "rolledBack", 120)
        value = node.document("upgradeHistory")["value"]
        entries = [tuple(value[c][i] for c in ("fromVersion", "toVersion", "startedBy", "outcome"))
                   for i in range(len(value["time"]))]
        self.assertEqual([("6.2.14.3", "7.0.0.6", "fleet", "rolledBack")], entries)
        self.assertIn("health check", value["reason"][-1])

    def test_cancel_after_the_install_began_is_rejected(self):
        """A cancel that comes once the node has said it installs is answered "rejected"; the
        install goes on to its usual end, closed/success after the trial."""
        e2e.needs_reexec(self)
        d = self.double()
        fleet = Fleet(self, d, 1)
        fleet.start()
        artifact = package(self, "7.0.0.7", self.folder())
        cid = fleet.ids[0]
        action = d.deploy([cid], artifact, "7.0.0.7")[cid]
        # The order is the node's own: the cancel is asked for only after its install feedback.
        self.assertTrue(d.wait_for(lambda: any(" ".join(s["details"]).startswith(("installing", "installed"))
                                               for s in d.targets[cid].feedback.get(action, [])), 120),
                        d.feedback(cid, action))
        d.cancel(cid, action)
        self.assertTrue(d.wait_for(lambda: d.targets[cid].cancel_feedback.get(action), 120))
        self.assertTrue(d.wait_for(lambda: action in d.targets[cid].closed, 180), d.feedback(cid, action))
        answers = d.targets[cid].cancel_feedback[action]
        self.assertEqual(["rejected"], [a["execution"] for a in answers])
        self.assertIn("the install has started", " ".join(answers[0]["details"]))
        statuses = d.feedback(cid, action)
        self.assertTrue(feedback_sequence_ok(statuses), statuses)
        self.assertEqual("success", statuses[-1]["result"]["finished"])
        self.assertEqual("7.0.0.7", e2e.running_version(fleet.nodes[0].node_dir))

    def test_wrong_hash_never_installs_and_cut_download_resumes(self):
        e2e.needs_reexec(self)
        d = self.double()
        fleet = Fleet(self, d, 2)
        fleet.start()
        artifact = package(self, "7.0.0.2", self.folder())
        wrong, cut = fleet.ids
        d.cut_once.add(cut)
        a_wrong = d.deploy([wrong], artifact, "7.0.0.2", sha256=hashlib.sha256(b"other").hexdigest())[wrong]
        a_cut = d.deploy([cut], artifact, "7.0.0.2")[cut]
        self.assertTrue(d.wait_for(lambda: a_wrong in d.targets[wrong].closed and a_cut in d.targets[cut].closed, 180))
        last = d.feedback(wrong, a_wrong)[-1]
        self.assertEqual("failure", last["result"]["finished"])
        self.assertIn("SHA-256", " ".join(last["details"]))
        self.assertEqual("6.2.14.3", e2e.running_version(fleet.nodes[0].node_dir))
        self.assertIsNone(e2e.active_slot(fleet.nodes[0].node_dir))
        self.assertEqual("success", d.feedback(cut, a_cut)[-1]["result"]["finished"])
        ranges = [r["range"] for r in d.requests_of(cut, "download")]
        self.assertTrue(any(r and not r.startswith("bytes=0-") for r in ranges), ranges)
        self.assertEqual("7.0.0.2", e2e.running_version(fleet.nodes[1].node_dir))

    def test_cancel_window_and_download_only(self):
        """What the deployment asks, node by node: a cancel during the download is confirmed
        ("closed", which ends it) and nothing is installed; a closed maintenance window ("update":
        "skip" beside it) downloads and waits, and installs once it opens; a download-only action
        ends "downloaded"."""
        e2e.needs_reexec(self)
        d = self.double()
        d.download_gate = __import__("threading").Event()
        fleet = Fleet(self, d, 3)
        fleet.start()
        artifact = package(self, "7.0.0.5", self.folder())
        early, window, skip = fleet.ids
        a_early = d.deploy([early], artifact, "7.0.0.5")[early]
        a_window = d.deploy([window], artifact, "7.0.0.5", window="unavailable")[window]
        a_skip = d.deploy([skip], artifact, "7.0.0.5", download_only=True)[skip]
        # The early node is held in its download (the gate) while the server cancels.
        self.assertTrue(d.wait_for(lambda: any(r["controller"] == early for r in d.requests
                                               if r["kind"] == "download"), 60))
        d.cancel(early, a_early)
        self.assertTrue(d.wait_for(lambda: d.targets[early].cancel_feedback.get(a_early), 60))
        d.download_gate.set()
        self.assertTrue(d.wait_for(lambda: a_skip in d.targets[skip].closed, 120))
        self.assertTrue(d.wait_for(lambda: any("maintenance window" in " ".join(s["details"])
                                               for s in d.targets[window].feedback.get(a_window, [])), 60))
        self.assertIsNone(e2e.active_slot(fleet.nodes[1].node_dir))
        d.set_window(window, a_window, "available")
        self.assertTrue(d.wait_for(lambda: a_window in d.targets[window].closed, 120))

        self.assertEqual([("closed", "success")], [(s["execution"], s["result"]["finished"])
                                                   for s in d.targets[early].cancel_feedback[a_early]])
        self.assertIsNotNone(d.closed(early, a_early))
        self.assertFalse([s for s in d.feedback(early, a_early) if s["execution"] == "closed"])
        # Waiting for the window said so, not "downloaded" again and again.
        self.assertFalse([s for s in d.feedback(window, a_window) if s["execution"] == "downloaded"])
        self.assertEqual("6.2.14.3", e2e.running_version(fleet.nodes[0].node_dir))
        self.assertEqual("success", d.closed(window, a_window)["result"]["finished"])
        self.assertEqual("7.0.0.5", e2e.running_version(fleet.nodes[1].node_dir))
        self.assertEqual(("downloaded", "success"), (d.closed(skip, a_skip)["execution"],
                                                     d.closed(skip, a_skip)["result"]["finished"]))
        self.assertEqual("6.2.14.3", e2e.running_version(fleet.nodes[2].node_dir))

    def test_cancel_is_heard_while_a_slow_range_is_under_way(self):
        """A range that a slow link keeps alive is cut when the next poll is due (no failure, what
        arrived is kept): a cancel asked for meanwhile is answered "canceled" while the range is still
        held open, and nothing is installed."""
        d = self.double()
        d.trickle_gate = __import__("threading").Event()
        # Long enough a limit that only the client's own cut ends the range.
        fleet = Fleet(self, d, 1, "<RequestTimeoutSeconds>120</RequestTimeoutSeconds>")
        fleet.start()
        cid = fleet.ids[0]
        action = d.deploy([cid], package(self, "7.0.0.8", self.folder()), "7.0.0.8")[cid]
        self.assertTrue(d.wait_for(lambda: d.held >= 1, 60))
        d.cancel(cid, action)
        self.assertTrue(d.wait_for(lambda: d.targets[cid].cancel_feedback.get(action), 60),
                        "the cancel was not heard while the range was under way")
        d.trickle_gate.set()
        self.assertEqual(["closed"], [s["execution"] for s in d.targets[cid].cancel_feedback[action]])
        self.assertNotIn("Fleet server: download:", fleet.nodes[0].log_text())
        self.assertFalse([s for s in d.feedback(cid, action) if s["execution"] == "closed"])
        self.assertIsNone(e2e.active_slot(fleet.nodes[0].node_dir))

    def test_download_only_then_forced_installs_without_a_second_download(self):
        """A download-only action ends "downloaded" and the node keeps the file; the forced action of
        the same artifact that follows installs it without downloading it again."""
        e2e.needs_reexec(self)
        d = self.double()
        fleet = Fleet(self, d, 1)
        fleet.start()
        cid = fleet.ids[0]
        artifact = package(self, "7.0.0.10", self.folder())
        first = d.deploy([cid], artifact, "7.0.0.10", download_only=True)[cid]
        self.assertTrue(d.wait_for(lambda: first in d.targets[cid].closed, 120))
        downloads = len(d.requests_of(cid, "download"))
        self.assertEqual(("downloaded", "success"), (d.closed(cid, first)["execution"],
                                                     d.closed(cid, first)["result"]["finished"]))
        second = d.deploy([cid], artifact, "7.0.0.10")[cid]
        self.assertTrue(d.wait_for(lambda: second in d.targets[cid].closed, 180), d.feedback(cid, second))
        self.assertEqual("success", d.closed(cid, second)["result"]["finished"], d.closed(cid, second))
        self.assertEqual(downloads, len(d.requests_of(cid, "download")))
        self.assertEqual("7.0.0.10", e2e.running_version(fleet.nodes[0].node_dir))

    def test_ranges_that_time_out_after_moving_bytes_are_progress(self):
        """A slow link where every range runs out of time after moving some bytes, more ranges in a
        row than a download may fail: none of them is a failure, and the download ends whole."""
        d = self.double(sleep="00:00:30")
        d.trickle_gate = __import__("threading").Event()
        fleet = Fleet(self, d, 1, "<RequestTimeoutSeconds>1</RequestTimeoutSeconds><MaxPollSeconds>30</MaxPollSeconds>")
        fleet.start()
        cid = fleet.ids[0]
        action = d.deploy([cid], package(self, "7.0.0.11", self.folder()), "7.0.0.11", update="forced",
                          download_only=True)[cid]
        # More cut ranges than the 8 failures in a row that end a download.
        self.assertTrue(d.wait_for(lambda: d.held >= 10, 120), d.held)
        d.trickle_gate.set()
        self.assertTrue(d.wait_for(lambda: action in d.targets[cid].closed, 120), d.feedback(cid, action))
        self.assertEqual(("downloaded", "success"), (d.closed(cid, action)["execution"],
                                                     d.closed(cid, action)["result"]["finished"]))

    def test_force_quit_during_the_download_ends_quietly(self):
        """The operator force-quits the action while its range is held open: the node stops the
        download at the next poll, installs nothing, lets go of the upgrader (an upload is taken
        again) and sends nothing more for the action (feedback there would be 410)."""
        d = self.double()
        d.trickle_gate = __import__("threading").Event()
        fleet = Fleet(self, d, 1, "<RequestTimeoutSeconds>120</RequestTimeoutSeconds>")
        fleet.start()
        cid = fleet.ids[0]
        node = fleet.nodes[0]
        folder = self.folder()
        action = d.deploy([cid], package(self, "7.0.0.9", folder), "7.0.0.9")[cid]
        self.assertTrue(d.wait_for(lambda: d.held >= 1, 60))
        d.force_quit(cid, action)
        e2e.wait_for("the node lets the action go", lambda: node.document("upgradeInfo")["value"]["fleetPhase"] == "idle",
                     60)
        d.trickle_gate.set()
        mark = len(d.requests_of(cid, "base"))
        self.assertTrue(d.wait_for(lambda: len(d.requests_of(cid, "base")) >= mark + 3, 60))
        refused = [r for r in d.requests_of(cid) if r.get("refused")]
        self.assertLessEqual(len(refused), 1, refused)
        self.assertIsNone(e2e.active_slot(node.node_dir))
        status, body = node.upload(os.path.join(folder, "fw-7.0.0.9.tar.gz"))
        self.assertEqual(200, status, body)

    def test_upload_during_a_deployment_is_refused(self):
        """The deployment holds the upgrader from its download on: an upload meanwhile is 409."""
        d = self.double()
        d.download_gate = __import__("threading").Event()
        fleet = Fleet(self, d, 1)
        fleet.start()
        folder = self.folder()
        artifact = package(self, "7.0.0.3", folder)
        cid = fleet.ids[0]
        d.deploy([cid], artifact, "7.0.0.3")
        self.assertTrue(d.wait_for(lambda: any(r["kind"] == "download" for r in d.requests if r["controller"] == cid), 60))
        status, body = fleet.nodes[0].upload(os.path.join(folder, "fw-7.0.0.3.tar.gz"))
        self.assertEqual(409, status, body)
        self.assertIn("fleet deployment", str(body))
        self.assertEqual("downloading", fleet.nodes[0].document("upgradeInfo")["value"]["fleetPhase"])
        d.download_gate.set()

    def test_misbehaving_server_never_stops_the_rest_api(self):
        """500s, garbage and a stalled answer: the node's REST API answers meanwhile (its latency is
        printed), and the client waits at least the configured backoff between failed polls."""
        d = self.double()
        fleet = Fleet(self, d, 1)
        fleet.start()
        cid = fleet.ids[0]
        node = fleet.nodes[0]
        for mode in ("500", "garbage", "stall"):
            d.fail_status = 500 if mode == "500" else None
            d.garbage = mode == "garbage"
            if mode == "stall":
                d.stall.clear()
                self.assertTrue(d.wait_for(lambda: d.stalled > 0, 30))
            mark = len(d.requests_of(cid, "base"))
            if mode != "stall":
                self.assertTrue(d.wait_for(lambda: len(d.requests_of(cid, "base")) >= mark + 4, 60))
            times = []
            for _ in range(20):
                t0 = time.monotonic()
                status, _ = node.get("upgradeStatus", timeout=10)
                times.append(time.monotonic() - t0)
                self.assertEqual(200, status)
            times.sort()
            print("REST upgradeStatus while the server %s: median %.1f ms, max %.1f ms"
                  % (mode, 1000 * times[len(times) // 2], 1000 * times[-1]))
            if mode != "stall":
                polls = [r["time"] for r in d.requests_of(cid, "base")][mark:]
                gaps = [b - a for a, b in zip(polls, polls[1:])]
                # RetryMinSeconds 0.2 with jitter in [0.5, 1]: never sooner than 0.1 s.
                self.assertTrue(all(g >= 0.09 for g in gaps), gaps)
                self.assertTrue(any(g >= 0.35 for g in gaps), gaps)
        d.release_stall()

    def test_refused_token_and_tls_with_a_test_ca(self):
        """The server refuses a wrong token (401) and the node keeps polling; with the double behind
        a certificate from a test CA, the node connects with the CA file and refuses without it."""
        folder = self.folder()
        ca_key, ca_cert = os.path.join(folder, "ca.key"), os.path.join(folder, "ca.pem")
        key, csr, cert = (os.path.join(folder, n) for n in ("srv.key", "srv.csr", "srv.pem"))
        ext = os.path.join(folder, "ext.cnf")
        with open(ext, "w", encoding="utf-8") as f:
            f.write("subjectAltName=IP:127.0.0.1\n")
        run = lambda *a: subprocess.run(["openssl"] + list(a), check=True, capture_output=True)  # noqa: E731
        run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-out", ca_cert, "-days", "2",
            "-subj", "/CN=vx test CA")
        run("req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr, "-subj", "/CN=127.0.0.1")
        run("x509", "-req", "-in", csr, "-CA", ca_cert, "-CAkey", ca_key, "-CAcreateserial", "-out", cert,
            "-days", "2", "-extfile", ext)
        d = self.double(tls=(cert, key), token="secret-token")
        with_ca = Fleet(self, d, 1, "<TargetToken>secret-token</TargetToken><CaFile>%s</CaFile>" % ca_cert)
        without_ca = Fleet(self, d, 1, "<TargetToken>secret-token</TargetToken>")
        wrong_token = Fleet(self, d, 1, "<TargetToken>wrong</TargetToken><CaFile>%s</CaFile>" % ca_cert)
        for f in (with_ca, without_ca, wrong_token):
            f.start()
        self.assertTrue(d.wait_for(lambda: len([r for r in d.requests if r["kind"] == "base"]) >= 3
                                   and len([r for r in d.requests if r["kind"] == "refused"]) >= 2, 60))
        self.assertTrue(d.requests_of(with_ca.ids[0], "base"))
        self.assertFalse(d.requests_of(without_ca.ids[0]))
        self.assertTrue(d.requests_of(wrong_token.ids[0], "refused"))
        self.assertFalse(d.requests_of(wrong_token.ids[0], "base"))
        info = without_ca.nodes[0].document("upgradeInfo")["value"]
        self.assertEqual(0, info["fleetLastPoll"])
        self.assertTrue(info["fleetLastError"], info)
        for log_node in (with_ca.nodes[0], wrong_token.nodes[0]):
            self.assertNotIn("secret-token", log_node.log_text())


class SwupdateAgainstTheDouble(unittest.TestCase):
    """Debian's swupdate in its suricatta mode, a DDI client we did not write, against the double: it
    polls, fetches the deployment, downloads the artifact and sends feedback the double accepts; a
    signed .swu succeeds (reported after its restart with -c 2, as on a device after the reboot), an
    invalid artifact ends in a failure report."""

    def setUp(self):
        # swupdate's control sockets have fixed paths (/tmp/sockinstctrl, /tmp/swupdateprog): one
        # swupdate at a time on this machine, whichever test run started it.
        lock = open(os.path.join(tempfile.gettempdir(), "vx-swupdate.lock"), "w")
        self.addCleanup(lock.close)
        deadline = time.monotonic() + 600
        while True:
            try:
                fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
                break
            except BlockingIOError:
                if time.monotonic() > deadline:
                    self.fail("another swupdate held its sockets for 600 s")
                time.sleep(0.2)
        self.addCleanup(fcntl.flock, lock, fcntl.LOCK_UN)
        self.tmp = tempfile.mkdtemp(prefix="vx-swu-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.processes = []
        self.addCleanup(self.stop_all)

    def stop_all(self):
        for p in self.processes:
            if p.poll() is None:
                p.kill()
                p.wait()

    def path(self, name):
        return os.path.join(self.tmp, name)

    def signed_swu(self):
        """A .swu as Debian's swupdate takes it: sw-description signed with CMS by a throw-away
        certificate, and a tar image its archive handler unpacks."""
        with open(self.path("ext.cnf"), "w", encoding="utf-8") as f:
            f.write("[req]\ndistinguished_name=dn\n[dn]\n[v3]\nextendedKeyUsage=emailProtection\n")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", self.path("key.pem"),
                        "-out", self.path("cert.pem"), "-days", "2", "-subj", "/CN=swu test", "-config",
                        self.path("ext.cnf"), "-extensions", "v3"], check=True, capture_output=True)
        os.makedirs(self.path("payload"))
        os.makedirs(self.path("out"))
        with open(self.path("payload/hello.txt"), "w", encoding="utf-8") as f:
            f.write("installed by swupdate\n")
        subprocess.run(["tar", "-C", self.path("payload"), "-cf", self.path("payload.tar"), "hello.txt"], check=True)
        with open(self.path("payload.tar"), "rb") as f:
            sha = hashlib.sha256(f.read()).hexdigest()
        with open(self.path("sw-description"), "w", encoding="utf-8") as f:
            f.write('software =\n{\n  version = "1.0.0";\n  hardware-compatibility: [ "1.0" ];\n  images: (\n'
                    '    {\n      filename = "payload.tar";\n      type = "archive";\n      path = "%s";\n'
                    '      sha256 = "%s";\n    }\n  );\n}\n' % (self.path("out"), sha))
        subprocess.run(["openssl", "cms", "-sign", "-in", self.path("sw-description"), "-out",
                        self.path("sw-description.sig"), "-signer", self.path("cert.pem"), "-inkey",
                        self.path("key.pem"), "-outform", "DER", "-nosmimecap", "-binary"], check=True)
        cpio = subprocess.run(["cpio", "-o", "-H", "crc"], input=b"sw-description\nsw-description.sig\npayload.tar\n",
                              cwd=self.tmp, check=True, capture_output=True)
        return cpio.stdout

    def swupdate(self, d, extra=""):
        # -m: no bootloader here to keep the update state in.
        log = open(self.path("swupdate.log"), "a", encoding="utf-8")
        self.addCleanup(log.close)
        p = subprocess.Popen(["swupdate", "-v", "-m", "-k", self.path("cert.pem"), "-H", "board:1.0", "-u",
                              "-t DEFAULT -u %s -i dev1 -p 1%s" % (d.url, extra)],
                             stdout=log, stderr=subprocess.STDOUT, cwd=self.tmp)
        self.processes.append(p)
        return p

    def test_signed_swu_succeeds_and_invalid_artifact_fails(self):
        good = self.signed_swu()
        for artifact, expected in ((good, "success"), (os.urandom(5000), "failure")):
            d = DdiDouble().start()
            self.addCleanup(d.stop)
            action = d.deploy(["dev1"], artifact, "1.0.0", filename="update.swu")["dev1"]
            p = self.swupdate(d)
            def installed():
                # Reported installed, or (a swupdate whose report of the install never came, seen once
                # beside heavy load) installed by its own log: the restart below reports it, as a
                # device does after its reboot.
                if action in d.targets["dev1"].closed or any(
                        "All Chunks Installed." in s.get("details", []) for s in d.targets["dev1"].feedback.get(action, [])):
                    return True
                with open(self.path("swupdate.log"), encoding="utf-8", errors="replace") as f:
                    return expected == "success" and "SWUPDATE successful" in f.read()
            if not d.wait_for(installed, 120):
                with open(self.path("swupdate.log"), encoding="utf-8", errors="replace") as f:
                    self.fail("swupdate installed nothing:\n" + f.read()[-3000:])
            p.kill()
            p.wait()
            if d.closed("dev1", action) is None:
                # What a device does after its reboot: report the installed update as good.
                confirming = self.swupdate(d, " -c 2")
                self.assertTrue(d.wait_for(lambda: action in d.targets["dev1"].closed, 120))
                # Gone before the next double, which may get this one's port: it would report
                # that double's deployment as installed too.
                confirming.kill()
                confirming.wait()
            kinds = {r["kind"] for r in d.requests}
            self.assertTrue({"base", "deployment", "download", "feedback"} <= kinds, kinds)
            self.assertEqual([], [r for r in d.requests if r.get("invalid") or r["kind"] == "unknown"])
            final = d.closed("dev1", action)
            self.assertEqual(("closed", expected), (final["execution"], final["result"]["finished"]), final)
            d.stop()
        with open(self.path("out/hello.txt"), encoding="utf-8") as f:
            self.assertEqual("installed by swupdate\n", f.read())


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--vxhost", required=True)
    parser.add_argument("--vxpkg", required=True)
    parser.add_argument("--node-template", required=True)
    parser.add_argument("--nodes", type=int, default=20)
    parser.add_argument("--kill-nodes", type=int, default=4)
    parser.add_argument("--seed", type=int, default=int(time.time()))
    ARGS, rest = parser.parse_known_args()
    print("seed %d" % ARGS.seed)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
