#!/usr/bin/env python3
"""vxhost as the node server over HTTP: the documents against their own schemas, a whole upgrade
followed over /events through the reset into the new process, the refusals and their statuses,
malformed requests, and many clients polling during an upgrade."""

import http.client
import io
import json
import os
import socket
import sys
import tarfile
import threading
import time
import unittest

import jsonschema

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_support as e2e  # noqa: E402

ARGS = None
DOCUMENTS = ("info", "upgradeInfo", "upgradeStatus", "upgradeLogs")


class NodeServer(unittest.TestCase):
    def setUp(self):
        self.work, self.node = e2e.node_in_work_folder(self, ARGS, "nodeserver.")
        self.node_dir = self.node.node_dir

    def package(self, version, size=256 * 1024, **fit):
        return e2e.package_in(self.work, ARGS.vxpkg, version, size=size, **fit)

    def raw(self, data, close_sending=True):
        """Sends bytes on a fresh connection; returns what came back before the server closed."""
        with socket.create_connection((e2e.HOST, self.node.port), timeout=10) as sock:
            sock.sendall(data)
            if close_sending:
                sock.shutdown(socket.SHUT_WR)
            answer = b""
            try:
                while True:
                    chunk = sock.recv(65536)
                    if not chunk:
                        break
                    answer += chunk
            except OSError:
                pass
            return answer

    def wait_status(self, predicate, timeout=60):
        deadline = time.monotonic() + timeout
        seen = []
        while time.monotonic() < deadline:
            try:
                status, body = self.node.get("upgradeStatus", timeout=5)
            except OSError:
                time.sleep(0.05)
                continue
            if status == 200:
                seen.append((body["value"]["state"], body["value"]["percentComplete"]))
                if predicate(body["value"]):
                    return seen
            time.sleep(0.02)
        raise AssertionError("status never matched; seen %s" % seen[-20:])

    def test_documents_are_valid_against_their_own_schemas(self):
        for name in DOCUMENTS:
            body = self.node.document(name)
            self.assertEqual({"value", "schema"}, set(body), name)
            jsonschema.Draft202012Validator.check_schema(body["schema"])
            schema = body["schema"]
            if name == "info":
                # The accelerator's own family (Krona, 6) has no option: the served schema lists it
                # last with an empty text, so the document validates as served.
                self.assertEqual(6, body["value"]["family"])
                self.assertEqual(6, schema["properties"]["family"]["enum"][-1])
                self.assertEqual("", schema["properties"]["family"]["enumText"][-1])
            jsonschema.validate(body["value"], schema, cls=jsonschema.Draft202012Validator)
        status = self.node.document("upgradeStatus")
        self.assertEqual({"state": 0, "percentComplete": 0, "trial": {
            "state": "none", "mode": "health", "startsLeft": 0, "secondsLeft": 0, "trialVersion": "",
            "fallbackVersion": "", "fallbackAvailable": False, "reason": "", "reasonKind": ""},
            "upload": {"state": "none", "client": "", "bytesReceived": 0, "bytesExpected": 0, "reason": ""},
            "previousUpgrade": {"outcome": "none", "upgradeVersion": "", "statusMessage": "", "reason": ""},
            "attempt": {"id": 0, "kind": "upgrade", "phase": "none", "ended": True, "startedBy": "", "fromVersion": "",
                        "toVersion": "", "percent": 0, "bytesReceived": 0, "bytesExpected": 0, "reason": "",
                        "reasonKind": "", "reasonValues": [], "phases": [], "phaseTimes": []}},
            status["value"])
        for member in ("trial", "upload", "previousUpgrade", "attempt"):
            self.assertEqual("object", status["schema"]["properties"][member]["type"])
        self.assertEqual(["Upgrade failed", "Upgrade completed", "Upgrade is running"],
                         status["schema"]["properties"]["state"]["enumText"])
        self.assertEqual([], self.node.document("upgradeLogs")["value"]["entries"])
        info = self.node.document("info")["value"]
        self.assertEqual(self.node.port, info["apiPort"])
        self.assertIn("<PropertyList>", self.node.document("upgradeInfo")["value"]["extendedId"])
        # A document that fails its own schema would be caught: the validator is not a formality.
        with self.assertRaises(jsonschema.ValidationError):
            jsonschema.validate({"state": "RUNNING", "percentComplete": 0}, status["schema"])

    def test_whole_upgrade_through_reset_into_the_new_process(self):
        e2e.needs_reexec(self)
        old_pid = self.node.process.pid
        package = self.package("2.4.0.7")
        events = e2e.EventStream(self.node.port)
        self.addCleanup(events.close)
        self.assertTrue(events.wait_for(b": connected"))
        # A refused start first: it raises no notification.
        garbage = os.path.join(self.work, "notes.bin")
        with open(garbage, "wb") as f:
            f.write(b"not a package\n" * 4096)
        status, body = self.node.upload(garbage)
        self.assertEqual(400, status, body)
        status, body = self.node.upload(package)
        self.assertEqual(200, status, body)
        self.assertEqual({}, body)
        seen = self.wait_status(lambda v: v["state"] == 0 and v["percentComplete"] == 100)
        self.assertIn(1, [state for state, _ in seen], "never saw RUNNING: %s" % seen)
        percents = [percent for state, percent in seen if state == 1]
        self.assertEqual(sorted(percents), percents)

        # A client that keeps fetching the final status lets the node reset at once.
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            try:
                status, body = self.node.get("upgradeStatus", timeout=2)
                if status != 200 or body["value"]["percentComplete"] != 100:
                    break
            except (OSError, http.client.HTTPException):
                break
            time.sleep(0.2)
        # The reset: the same process id execs a new image, which serves the new firmware.
        self.node.wait_ready(60)
        # The old process's stream has ended with it: everything it announced is in. The status
        # was announced exactly at the start and at the stop (never for progress, nor for the
        # refusal); the attempts' phases came as "attempt" events.
        events.thread.join(timeout=60)
        self.assertFalse(events.thread.is_alive(), "the stream of the process before the reset never ended")
        updates = [e for e in events.events() if e.get("path") == "/internal/platform/upgradeStatus"]
        self.assertEqual([{"type": 2, "event": "UPDATED", "path": "/internal/platform/upgradeStatus"}] * 2, updates)
        phases = []
        for attempt in events.events("attempt"):
            if not phases or phases[-1] != (attempt["id"], attempt["phase"]):
                phases.append((attempt["id"], attempt["phase"]))
        self.assertEqual([(0, "none"), (1, "receiving"), (1, "refused"), (2, "receiving"), (2, "checking"),
                          (2, "installing"), (2, "resetPending")], phases)
        deadline = time.monotonic() + 60
        while "Previous upgrade was successful." not in self.node.log_text(True) and time.monotonic() < deadline:
            time.sleep(0.1)
        log = self.node.log_text(True)
        self.assertIn("node reset: restarting", log)
        self.assertIn("Previous upgrade was successful.", log)
        self.assertEqual(old_pid, self.node.process.pid)
        self.assertEqual(["fetch"], self.node.reset_waits())
        # The new process tells the previous outcome as a value on its event stream.
        later = e2e.EventStream(self.node.port)
        self.addCleanup(later.close)
        self.assertTrue(later.wait_for(b"event: previousUpgrade", 10))
        reports = [e for e in later.events() if "outcome" in e]
        self.assertEqual("succeeded", reports[0]["outcome"], reports)
        self.assertEqual("2.4.0.7", reports[0]["upgradeVersion"])
        self.assertIsNone(self.node.process.poll())
        self.node.wait_ready(60)
        self.assertEqual("2.4.0.7", self.node.firmware_version())
        self.assertEqual("2.4.0.7", e2e.running_version(self.node_dir))
        value = self.node.document("upgradeStatus")["value"]
        self.assertEqual((0, 0), (value["state"], value["percentComplete"]))
        # The new firmware runs on trial, with the one before as its fallback; without a health check
        # it is confirmed once it has served a while.
        self.assertIn(value["trial"]["state"], ("onTrial", "confirmed"), value)
        self.assertEqual(("2.4.0.7", "6.2.14.3"), (value["trial"]["trialVersion"], value["trial"]["fallbackVersion"]))
        self.assertEqual(0, self.node.stop())

    def test_refusals_answer_fitting_statuses(self):
        cases = [
            ("package of another model", dict(package=self.package("3.0.0.1", model="OTHER")), 422, -10000),
            ("no package", dict(fields=[("skipValidation", None, "false")]), 400, -984),
            ("package as a string", dict(fields=[("package", None, "not a file")]), 400, -984),
            ("package that is no archive", dict(fields=[("package", "p.tar.gz", b"\x00garbage" * 100)]), 400, -984),
            ("skipValidation not a Boolean", dict(package=self.package("3.0.0.2"), skip="yes"), 400, -997),
        ]
        for label, request, http_status, status in cases:
            if "package" in request:
                answer, body = self.node.upload(request["package"], skip_validation=request.get("skip"))
            else:
                answer, body = self.node.post_multipart("commands/upgrade", request["fields"])
            self.assertEqual(http_status, answer, label)
            self.assertEqual(status, body["status"], label)
            self.assertTrue(body["name"].startswith("kERROR"), label)
            self.assertIsInstance(body["message"], str, label)
            self.assertNotEqual(1, self.node.document("upgradeStatus")["value"]["state"], label)

        # JSON arguments: the package travels as {"$binary": base64}.
        conn = self.node.connection()
        conn.request("POST", e2e.API + "commands/upgrade", body=json.dumps({"package": "plain text"}),
                     headers={"Content-Type": "application/json", "Accept-Language": "de"})
        reply = conn.getresponse()
        self.assertEqual(400, reply.status)
        self.assertEqual(-984, json.loads(reply.read())["status"])
        conn.close()

    def test_start_while_the_reset_is_pending_is_409_and_leaves_the_record(self):
        events = e2e.EventStream(self.node.port)
        self.addCleanup(events.close)
        self.assertTrue(events.wait_for(b": connected"))
        status, body = self.node.upload(self.package("2.5.0.1"))
        self.assertEqual(200, status, body)
        # The end of the attempt, learnt without fetching the status (which would let the node reset).
        self.assertTrue(events.wait_for(b"event: upgradeStopped", 60))
        stopped = [e for e in events.events() if e.get("outcome")]
        self.assertEqual("succeeded", stopped[-1]["outcome"], stopped)
        # Its message in each of the node's languages, for pages in either.
        texts = stopped[-1]["statusTexts"]
        self.assertEqual(["de", "en"], sorted(texts))
        self.assertEqual(stopped[-1]["statusMessage"], texts["en"])
        self.assertNotEqual(texts["en"], texts["de"])
        deadline = time.monotonic() + 10
        while e2e.read_status_file(self.node_dir)["Status_Message"] != "Upgrade Success." and \
                time.monotonic() < deadline:
            time.sleep(0.02)
        record = open(os.path.join(self.node_dir, "UpgradeStatus.xml"), "rb").read()
        status, body = self.node.upload(self.package("2.5.0.2"))
        self.assertEqual(409, status, body)
        self.assertEqual(-1000, body["status"])
        self.assertIn("about to restart", body["message"])
        self.assertEqual(record, open(os.path.join(self.node_dir, "UpgradeStatus.xml"), "rb").read())
        # Now a fetch lets the node reset; the new process (0 % again) reports the success.
        self.wait_status(lambda v: v["percentComplete"] == 0)
        later = e2e.EventStream(self.node.port)
        self.addCleanup(later.close)
        self.assertTrue(later.wait_for(b"event: previousUpgrade", 10))
        self.assertEqual("succeeded", [e for e in later.events() if "outcome" in e][0]["outcome"])
        self.assertEqual("2.5.0.1", e2e.running_version(self.node_dir))
        self.assertEqual(["fetch"], self.node.reset_waits())

    def test_skip_validation_never_carries_over_to_a_later_request(self):
        # A start with the flag set whose package cannot install (a member outside the slot): it is
        # refused at the start or fails in its run, and the node does not reset either way.
        unsafe = os.path.join(self.work, "unsafe.tar.gz")
        with tarfile.open(self.package("3.1.0.0"), "r:gz") as good, tarfile.open(unsafe, "w:gz") as bad:
            for member in good.getmembers():
                bad.addfile(member, good.extractfile(member) if member.isfile() else None)
            extra = tarfile.TarInfo("../escape")
            extra.size = 1
            bad.addfile(extra, io.BytesIO(b"x"))
        status, body = self.node.upload(unsafe, skip_validation=True)
        self.assertIn(status, (200, 422), body)
        self.wait_status(lambda v: v["state"] != 1)
        # The next request says nothing about the flag: validation is on, the unfit package refused.
        status, body = self.node.upload(self.package("3.1.0.1", model="OTHER"))
        self.assertEqual(422, status, body)
        self.assertEqual(-10000, body["status"])
        self.assertIn("incompatible with this device", body["message"])
        self.assertIsNone(e2e.active_slot(self.node_dir))

    def test_second_start_while_one_runs_is_409(self):
        e2e.needs_reexec(self)
        big = self.package("4.0.0.1", size=16 << 20)
        small = self.package("4.0.0.2")
        # The first start returns once its threads run; installing 32 MiB outlasts the second upload.
        first, body = self.node.upload(big)
        self.assertEqual(200, first, body)
        status, body = self.node.upload(small)
        self.assertEqual(409, status, body)
        self.assertEqual(-1000, body["status"])
        self.assertEqual("kERROR_STATE", body["name"])
        self.wait_status(lambda v: v["state"] == 0 and v["percentComplete"] == 100, timeout=120)

    def test_oversized_garbage_and_truncated_requests_leave_the_node_serving(self):
        over = self.raw(("POST %scommands/upgrade HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; "
                         "boundary=b\r\nContent-Length: %d\r\n\r\n" % (e2e.API, 1 << 40)).encode(), False)
        self.assertTrue(over.startswith(b"HTTP/1.1 413"), over[:200])
        self.assertEqual(-997, json.loads(over.split(b"\r\n\r\n", 1)[1])["status"])
        garbage = [
            b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03" + os.urandom(500),
            b"GET /internal/platform/info HTTP/1.1\r\nHost",
            b"POST /internal/platform/commands/upgrade HTTP/1.1\r\nContent-Length: 5000\r\n"
            b"Content-Type: multipart/form-data; boundary=x\r\n\r\n--x\r\nContent-Disposition: form-data; "
            b"name=\"package\"; filename=\"p\"\r\n\r\nabc",
            b"DELETE /internal/platform/info HTTP/1.1\r\nHost: n\r\n\r\n",
            b"GET /../../etc/passwd HTTP/1.1\r\nHost: n\r\n\r\n",
            b"\r\n" * 1000,
        ]
        for data in garbage:
            answer = self.raw(data)
            self.assertNotIn(b" 200 ", answer.split(b"\r\n", 1)[0], data[:40])
        self.assertIsNone(self.node.process.poll())
        for name in DOCUMENTS:
            self.assertEqual(200, self.node.get(name)[0])
        self.assertEqual(0, self.node.document("upgradeStatus")["value"]["state"])

    def test_body_limit_boundary_exactly_the_limit_is_read_one_byte_more_is_413(self):
        limit = 64 * 1024
        node_dir = e2e.copy_node(ARGS.node_template, os.path.join(self.work, "limited"))
        node = e2e.Node(ARGS.vxhost, node_dir, os.path.join(self.work, "limited.log"),
                        extra_args=["--max-body-bytes", str(limit)])
        self.addCleanup(node.kill)
        node.start()
        boundary = "limit-boundary"
        head = ('--%s\r\nContent-Disposition: form-data; name="package"; filename="p.tar"\r\n'
                'Content-Type: application/octet-stream\r\n\r\n' % boundary).encode()
        tail = ("\r\n--%s--\r\n" % boundary).encode()

        def post(length):
            body = head + b"x" * (length - len(head) - len(tail)) + tail
            self.assertEqual(length, len(body))
            with socket.create_connection((e2e.HOST, node.port), timeout=30) as sock:
                sock.sendall(("POST %scommands/upgrade HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                              "Content-Type: multipart/form-data; "
                              "boundary=%s\r\nContent-Length: %d\r\n\r\n" % (e2e.API, boundary, length)).encode())
                answer = b""
                try:
                    sock.sendall(body)
                except OSError:
                    pass
                while True:
                    chunk = sock.recv(65536)
                    if not chunk:
                        return answer, True
                    answer += chunk
                    if b"\r\n\r\n" in answer and b"Connection: close" not in answer.split(b"\r\n\r\n")[0]:
                        return answer, False

        # Exactly the limit is read and handed to the command, which finds no package in it.
        answer, _ = post(limit)
        self.assertTrue(answer.startswith(b"HTTP/1.1 400"), answer[:200])
        self.assertEqual(-984, json.loads(answer.split(b"\r\n\r\n", 1)[1])["status"])
        # One byte more is refused from the headers, and the connection is closed.
        answer, closed = post(limit + 1)
        self.assertTrue(answer.startswith(b"HTTP/1.1 413"), answer[:200])
        self.assertTrue(closed)
        self.assertEqual(200, node.get("upgradeStatus")[0])

    def test_32_clients_poll_status_and_logs_during_an_upgrade(self):
        e2e.needs_reexec(self)
        package = self.package("5.0.0.3", size=8 << 20)
        failures = []
        dropped = []
        served_logs = []
        done = threading.Event()
        stop = threading.Event()
        done_at = []

        def poll(index):
            conn = None
            previous = []
            while not stop.is_set():
                try:
                    if conn is None:
                        conn = self.node.connection(30)
                    name = "upgradeLogs" if index % 2 else "upgradeStatus"
                    conn.request("GET", e2e.API + name)
                    reply = conn.getresponse()
                    body = json.loads(reply.read())
                    if reply.status != 200:
                        failures.append((index, reply.status, body))
                    elif name == "upgradeStatus":
                        value = body["value"]
                        if (value["state"], value["percentComplete"]) == (0, 100) and not done.is_set():
                            done_at.append(time.monotonic())
                            done.set()
                    elif not done.is_set():
                        entries = body["value"]["entries"]
                        # Lines are only ever appended while the attempt runs.
                        if entries[:len(previous)] != previous:
                            failures.append((index, "log lines lost", previous, entries))
                        previous = entries
                        served_logs.append(len(entries))
                except (OSError, http.client.HTTPException, ValueError) as error:
                    # The reset after a successful upgrade closes every connection.
                    dropped.append((time.monotonic(), index, repr(error)))
                    conn = None
                    time.sleep(0.05)
                time.sleep(0.005)

        clients = [threading.Thread(target=poll, args=(i,)) for i in range(32)]
        for client in clients:
            client.start()
        try:
            status, body = self.node.upload(package)
            self.assertEqual(200, status, body)
            self.assertTrue(done.wait(120), "no client saw the upgrade complete")
        finally:
            stop.set()
            for client in clients:
                client.join(timeout=60)
        self.assertEqual([], failures[:10])
        # Dropped connections are expected only from the reset on, which follows the first client
        # served COMPLETED 100 (a moment before that client has read it).
        early = [d for d in dropped if d[0] < done_at[0] - 2.0]
        self.assertEqual([], early[:10])
        self.assertTrue(max(served_logs, default=0) > 0, "no log lines were served")


if __name__ == "__main__":
    ARGS, REST = e2e.parse_args()
    e2e.run_tests(REST)
