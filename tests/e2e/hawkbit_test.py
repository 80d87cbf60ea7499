"""Fleet end to end against the real Eclipse hawkBit (hawkbit_server.py: one server for the whole
program), driven through its Management API: a forced assignment closed only after the trial
confirms, a failing health check ending in hawkBit's error state with the reason, a cancel and a
force-quit during the download, and rollouts in groups with a success threshold and an error
action. Exits 77 (ctest's skip), saying why, where the jar or its Java is missing."""

import argparse
import http.client
import http.server
import os
import random
import shutil
import socketserver
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_support as e2e  # noqa: E402
import hawkbit_server as hb  # noqa: E402

ARGS = None
SERVER = None
SERIALS = iter(range(730000, 740000))
BASE_VERSION = "6.2.14.3"


class Gate:
    """A forwarding proxy between the nodes and hawkBit on 127.0.0.1 (hawkBit's links then name the
    proxy, as behind any proxy that keeps the Host header). It records what the nodes send and can
    hold artifact downloads (downloads) or every request (everything) until released: the order a
    test needs, made explicit."""

    def __init__(self, upstream_port):
        self.upstream_port = upstream_port
        self.lock = threading.Condition()
        self.requests = []
        self.downloads = threading.Event()
        self.downloads.set()
        self.everything = threading.Event()
        self.everything.set()
        gate = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def forward(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else None
                gate.everything.wait()
                artifact = "/softwaremodules/" in self.path
                gate.note(self.command, self.path, None)
                if artifact:
                    gate.downloads.wait()
                upstream = http.client.HTTPConnection(hb.HOST, gate.upstream_port, timeout=60)
                try:
                    headers = {k: v for k, v in self.headers.items() if k.lower() not in ("connection",)}
                    upstream.request(self.command, self.path, body=body, headers=headers)
                    reply = upstream.getresponse()
                    data = reply.read()
                finally:
                    upstream.close()
                gate.note(self.command, self.path, reply.status)
                self.send_response(reply.status)
                for k, v in reply.getheaders():
                    if k.lower() not in ("transfer-encoding", "connection", "content-length"):
                        self.send_header(k, v)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            do_GET = do_POST = do_PUT = do_HEAD = forward

        class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
            daemon_threads = True

            def handle_error(self, request, client_address):
                pass

        self.server = Server((hb.HOST, 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, name="hawkbit-gate", daemon=True).start()

    @property
    def url(self):
        return "http://%s:%d" % (hb.HOST, self.port)

    def note(self, method, path, status):
        with self.lock:
            self.requests.append((time.monotonic(), method, path, status))
            self.lock.notify_all()

    def answered(self, what, since=0.0):
        """The answered requests whose path holds what, since a time."""
        with self.lock:
            return [r for r in self.requests if r[3] is not None and what in r[2] and r[0] >= since]

    def wait(self, predicate, timeout):
        deadline = time.monotonic() + timeout
        with self.lock:
            while not predicate():
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self.lock.wait(min(left, 0.5))
            return True

    def stop(self):
        self.downloads.set()
        self.everything.set()
        self.server.shutdown()
        self.server.server_close()


class FleetAgainstHawkbit(unittest.TestCase):

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="vx-hawkbit-nodes-")
        self.addCleanup(shutil.rmtree, self.work, True)

    def node(self, url=None, prefix="vxh"):
        """A node registered in hawkBit as a target with its own security token, pointed at url
        (hawkBit itself unless a gate is given); started."""
        serial = next(SERIALS)
        cid = "%s-%d" % (prefix, serial)
        token = "token-%d" % serial
        SERVER.target(cid, token)
        node_dir = e2e.copy_node(ARGS.node_template, os.path.join(self.work, cid))
        path = os.path.join(node_dir, "NodeSettings.xml")
        with open(path, encoding="utf-8") as f:
            text = f.read()
        text = text.replace("<SerialNumber>402117</SerialNumber>", "<SerialNumber>%d</SerialNumber>" % serial)
        fleet = ("<Fleet><ServerUrl>%s</ServerUrl><Tenant>%s</Tenant><ControllerId>%s</ControllerId>"
                 "<TargetToken>%s</TargetToken><MinPollSeconds>0.5</MinPollSeconds><MaxPollSeconds>2</MaxPollSeconds>"
                 "<RetryMinSeconds>0.2</RetryMinSeconds><RetryMaxSeconds>1</RetryMaxSeconds>"
                 "<StallSeconds>5</StallSeconds><RequestTimeoutSeconds>20</RequestTimeoutSeconds></Fleet>"
                 % (url or SERVER.url, hb.TENANT, cid, token))
        with open(path, "w", encoding="utf-8") as f:
            f.write(text.replace("</NodeSettings>", fleet + "\n</NodeSettings>"))
        node = e2e.Node(ARGS.vxhost, node_dir, os.path.join(self.work, cid + ".log"))
        self.addCleanup(node.kill)
        node.start(timeout=60)
        return cid, node

    def gate(self):
        g = Gate(SERVER.port)
        self.addCleanup(g.stop)
        return g

    def distribution_set(self, version, health=None, size=64 * 1024):
        path = e2e.package_in(self.work, ARGS.vxpkg, version, size=size,
                              health=None if health is None else e2e.health_check(health))
        with open(path, "rb") as f:
            data = f.read()
        return SERVER.distribution_set("vx-fw", version, os.path.basename(path), data)

    def wait_action(self, cid, action_id, states, timeout):
        return SERVER.wait("action %d of %s in %s" % (action_id, cid, states),
                           lambda: SERVER.action(cid, action_id)["status"] in states and SERVER.action(cid, action_id),
                           timeout)

    def messages(self, cid, action_id):
        return [m for _, messages in SERVER.action_statuses(cid, action_id) for m in messages]

    def test_forced_assignment_is_finished_only_after_the_trial_confirms(self):
        e2e.needs_reexec(self)
        cid, node = self.node()
        ds = self.distribution_set("7.1.0.1")
        action = SERVER.assign(ds, [cid])[cid]
        final = self.wait_action(cid, action, ("finished", "error"), 240)
        statuses = SERVER.action_statuses(cid, action)
        self.assertEqual("finished", final["status"], statuses)
        self.assertEqual("7.1.0.1", e2e.running_version(node.node_dir))
        messages = [m for _, ms in statuses for m in ms]
        trial = messages.index("firmware 7.1.0.1 on trial")
        confirmed = messages.index("firmware 7.1.0.1 installed and confirmed")
        self.assertLess(trial, confirmed, messages)
        # The action ended once, from the node's one result; no warning (a rule broken) on the way.
        self.assertEqual(1, sum(1 for t, _ in statuses if t == "finished"), statuses)
        self.assertFalse([s for s in statuses if s[0] == "warning"], statuses)
        self.assertEqual("closed", node.document("upgradeInfo")["value"]["fleetPhase"])

    def test_failing_health_check_ends_in_error_with_the_reason(self):
        e2e.needs_reexec(self)
        cid, node = self.node()
        ds = self.distribution_set("7.1.0.2", health=1)
        action = SERVER.assign(ds, [cid])[cid]
        final = self.wait_action(cid, action, ("finished", "error"), 240)
        self.assertEqual("error", final["status"])
        last_type, last_messages = SERVER.action_statuses(cid, action)[-1]
        self.assertEqual("error", last_type)
        text = " ".join(last_messages)
        self.assertIn("rolled back from 7.1.0.2 to %s" % BASE_VERSION, text)
        self.assertIn("the health check exited with code 1", text)
        e2e.wait_for("the fallback running", lambda: e2e.running_version(node.node_dir) == BASE_VERSION, 120)

    def test_cancel_during_the_download_is_confirmed_closed(self):
        gate = self.gate()
        gate.downloads.clear()
        cid, node = self.node(gate.url)
        ds = self.distribution_set("7.1.0.3")
        action = SERVER.assign(ds, [cid])[cid]
        # The node is held in its download while the operator cancels.
        self.assertTrue(gate.wait(lambda: any("/softwaremodules/" in r[2] for r in gate.requests), 60))
        SERVER.cancel(cid, action)
        final = self.wait_action(cid, action, ("canceled",), 60)
        gate.downloads.set()
        statuses = SERVER.action_statuses(cid, action)
        self.assertEqual("canceled", final["status"], statuses)
        self.assertFalse(final["active"])
        self.assertFalse([s for s in statuses if s[0] == "warning"], statuses)
        self.assertIn("canceled before the install", self.messages(cid, action))
        e2e.wait_for("the node lets the action go",
                     lambda: node.document("upgradeInfo")["value"]["fleetPhase"] == "closed", 30)
        self.assertIsNone(e2e.active_slot(node.node_dir))
        self.assertFalse(os.path.exists(os.path.join(node.node_dir, "FleetDownload.bin")))

    def test_cancel_after_the_install_began_lets_the_install_end(self):
        """A cancel once the node said it installs is not taken back on the node: it is rejected (or,
        when the trial has confirmed by then, answered by the result), and hawkBit's action ends
        finished with the new firmware running."""
        e2e.needs_reexec(self)
        cid, node = self.node()
        ds = self.distribution_set("7.1.0.9")
        action = SERVER.assign(ds, [cid])[cid]
        SERVER.wait("the node installs", lambda: any(m.startswith(("installing", "installed"))
                                                     for m in self.messages(cid, action)), 120)
        SERVER.cancel(cid, action)
        final = self.wait_action(cid, action, ("finished", "error", "canceled"), 240)
        statuses = SERVER.action_statuses(cid, action)
        self.assertEqual("finished", final["status"], statuses)
        self.assertFalse([s for s in statuses if s[0] == "warning"], statuses)
        self.assertEqual("7.1.0.9", e2e.running_version(node.node_dir))

    def test_force_quit_during_the_download_installs_nothing_and_lets_go(self):
        gate = self.gate()
        gate.downloads.clear()
        cid, node = self.node(gate.url)
        ds = self.distribution_set("7.1.0.4")
        action = SERVER.assign(ds, [cid])[cid]
        self.assertTrue(gate.wait(lambda: any("/softwaremodules/" in r[2] for r in gate.requests), 60))
        # Cancel and force-quit with the node's requests held between them, so that it never sees
        # the cancel alone.
        gate.everything.clear()
        SERVER.cancel(cid, action, force=True)
        quit_at = time.monotonic()
        gate.everything.set()
        e2e.wait_for("the node lets the action go",
                     lambda: node.document("upgradeInfo")["value"]["fleetPhase"] == "idle", 60)
        gate.downloads.set()
        polls = len(gate.answered("/controller/v1/%s" % cid))
        self.assertTrue(gate.wait(lambda: len(gate.answered("/controller/v1/%s" % cid)) >= polls + 4, 60))
        self.assertEqual("canceled", SERVER.action(cid, action)["status"])
        feedback = gate.answered("/feedback", quit_at)
        # At most the one answered 410 that ended the record; none after it.
        self.assertLessEqual(len(feedback), 1, feedback)
        self.assertTrue(all(r[3] == 410 for r in feedback), feedback)
        self.assertIsNone(e2e.active_slot(node.node_dir))
        status, body = node.upload(e2e.package_in(self.work, ARGS.vxpkg, "7.1.0.5"))
        self.assertEqual(200, status, body)

    def test_rollout_in_groups_reaches_every_node_group_by_group(self):
        e2e.needs_reexec(self)
        nodes = [self.node(prefix="vxr") for _ in range(ARGS.rollout_nodes)]
        ds = self.distribution_set("7.1.0.6")
        started = time.monotonic()
        rollout = SERVER.rollout("vx-rollout-ok", ds, "controllerId==vxr-*", groups=2, success_percent=100,
                                 error_percent=50)
        SERVER.start_rollout(rollout)
        SERVER.wait("the rollout finished", lambda: SERVER.rollout_state(rollout)["status"] == "finished",
                    120 + 30 * ARGS.rollout_nodes)
        print("rollout of one package to %d nodes in 2 groups: %.1f s" % (len(nodes), time.monotonic() - started))
        self.assertEqual(["finished", "finished"], [s for _, s in SERVER.rollout_groups(rollout)])
        groups = SERVER.group_targets(rollout)
        self.assertEqual(sorted(c for c, _ in nodes), sorted(c for g in groups for c in g))
        finished = {}
        for cid, node in nodes:
            action = SERVER.actions(cid)[0]
            self.assertEqual("finished", action["status"], cid)
            self.assertEqual("7.1.0.6", e2e.running_version(node.node_dir))
            finished[cid] = action["lastModifiedAt"]
        # The second group began only after the first had all finished.
        first_done = max(finished[c] for c in groups[0])
        for cid in groups[1]:
            action = SERVER.actions(cid)[0]
            running = [s for s in SERVER.call("GET", "/rest/v1/targets/%s/actions/%d/status?limit=500"
                                                    % (cid, action["id"]))["content"] if s["type"] == "running"]
            self.assertTrue(running and min(s["reportedAt"] for s in running) >= first_done, (cid, running))

    def test_kills_at_random_moments_each_action_ends_once(self):
        """SIGKILL of every node at a random moment of its deployment (download, install, reset,
        report), then a restart: each action ends once, finished, with one result in hawkBit and no
        warning."""
        e2e.needs_reexec(self)
        nodes = [self.node(prefix="vxk") for _ in range(ARGS.kill_nodes)]
        payload = os.path.join(self.work, "payload-kill")
        # Large enough that a kill can land in the download and in the install.
        e2e.make_payload(payload, "7.1.0.8", files=2, size=8 << 20)
        package = e2e.make_package(ARGS.vxpkg, payload, os.path.join(self.work, "fw-kill.tar"), "7.1.0.8", fmt="tar")
        with open(package, "rb") as f:
            ds = SERVER.distribution_set("vx-fw", "7.1.0.8", "fw-kill.tar", f.read())
        rng = random.Random(ARGS.seed)
        actions = SERVER.assign(ds, [cid for cid, _ in nodes])
        for cid, node in nodes:
            time.sleep(rng.uniform(0, 1.5))
            node.kill()
            node.start(timeout=60)
        for cid, node in nodes:
            self.wait_action(cid, actions[cid], ("finished", "error"), 240)
        for cid, node in nodes:
            statuses = SERVER.action_statuses(cid, actions[cid])
            ends = [s for s in statuses if s[0] in ("finished", "error", "canceled")]
            self.assertEqual(["finished"], [t for t, _ in ends], statuses)
            self.assertFalse([s for s in statuses if s[0] == "warning"], statuses)
            self.assertEqual("7.1.0.8", e2e.running_version(node.node_dir))

    def test_rollout_pauses_when_a_group_fails(self):
        e2e.needs_reexec(self)
        nodes = [self.node(prefix="vxe") for _ in range(2)]
        ds = self.distribution_set("7.1.0.7", health=3)
        rollout = SERVER.rollout("vx-rollout-error", ds, "controllerId==vxe-*", groups=2, success_percent=100,
                                 error_percent=50)
        SERVER.start_rollout(rollout)
        SERVER.wait("the rollout paused", lambda: SERVER.rollout_state(rollout)["status"] == "paused", 240)
        groups = SERVER.group_targets(rollout)
        self.assertEqual("error", SERVER.actions(groups[0][0])[0]["status"])
        statuses = [s for _, s in SERVER.rollout_groups(rollout)]
        self.assertEqual("error", statuses[0], statuses)
        self.assertNotIn(statuses[1], ("running", "finished"), statuses)
        second = dict(nodes)[groups[1][0]]
        self.assertEqual(BASE_VERSION, e2e.running_version(second.node_dir))
        self.assertEqual("idle", second.document("upgradeInfo")["value"]["fleetPhase"])


def main():
    global ARGS, SERVER
    parser = argparse.ArgumentParser()
    for option in ("--vxhost", "--vxpkg", "--node-template"):
        parser.add_argument(option, required=True)
    parser.add_argument("--rollout-nodes", type=int, default=4)
    parser.add_argument("--kill-nodes", type=int, default=3)
    parser.add_argument("--seed", type=int, default=int(time.time()))
    ARGS, rest = parser.parse_known_args()
    print("seed %d" % ARGS.seed)
    reason = hb.missing()
    if reason:
        print("skipped: " + reason)
        sys.exit(77)
    work = tempfile.mkdtemp(prefix="vx-hawkbit-")
    SERVER = hb.Hawkbit(work, e2e.free_port())
    ok = False
    try:
        SERVER.start()
        print("hawkBit %s answered and was configured in %.1f s (port %d)" % (hb.VERSION, SERVER.started_in,
                                                                              SERVER.port))
        program = unittest.main(argv=[sys.argv[0]] + rest, verbosity=2, exit=False)
        ok = program.result.wasSuccessful()
    finally:
        SERVER.stop()
        if not ok:
            print(SERVER.log_tail(3000))
        shutil.rmtree(work, True)
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
