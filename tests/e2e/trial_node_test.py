#!/usr/bin/env python3
"""The trial over HTTP against a real vxhost: after the reset into a new slot the status document
and the retained "trial" events tell the trial; a start during it is refused from the headers; the
two commands confirm and go back; a failing health check rolls back by itself; each ends on the
right slot with the right records."""
import http.client
import json
import os
import sys
import time
import unittest
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_support as e2e  # noqa: E402

ARGS = None


class Trial(unittest.TestCase):
    def setUp(self):
        e2e.needs_reexec(self)
        self.work, self.node = e2e.node_in_work_folder(self, ARGS, "trial.", start=False)
        self.node_dir = self.node.node_dir

    def settings(self, **elements):
        path = os.path.join(self.node_dir, "NodeSettings.xml")
        tree = ET.parse(path)
        for name, value in elements.items():
            ET.SubElement(tree.getroot(), name).text = value
        tree.write(path, encoding="utf-8", xml_declaration=True)

    def package(self, version, check=None):
        return e2e.package_in(self.work, ARGS.vxpkg, version, size=4096,
                              health=None if check is None else "#!/bin/sh\n" + check + "\n")

    def trial(self):
        return self.node.document("upgradeStatus")["value"]["trial"]

    def last_history_entry(self):
        value = self.node.document("upgradeHistory")["value"]
        return {column: value[column][-1] for column in value}

    def post(self, command, client="e2e"):
        conn = self.node.connection(30)
        try:
            conn.request("POST", e2e.API + "commands/" + command, body="{}",
                         headers={"Content-Type": "application/json", "X-Vx-Client": client})
            reply = conn.getresponse()
            body = reply.read()
            return reply.status, json.loads(body) if body else None
        finally:
            conn.close()

    def upgrade(self, package, version):
        """Uploads, lets a client see the end (the node resets then) and waits for the new process."""
        status, body = self.node.upload(package, headers={"X-Vx-Client": "e2e"})
        self.assertEqual(200, status, body)
        # A client served the final status lets the node reset at once.
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            try:
                value = self.node.document("upgradeStatus")["value"]
                if value["percentComplete"] == 100 or value["state"] == -1:
                    break
            except (OSError, ValueError, KeyError, AssertionError, http.client.HTTPException):
                break
            time.sleep(0.02)
        self.wait_new_process(version)

    def wait_new_process(self, version, timeout=60):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                if self.node.firmware_version() == version:
                    return
            except (OSError, ValueError, KeyError, AssertionError, http.client.HTTPException):
                pass
            time.sleep(0.05)
        self.fail("the node did not come back with %s; log:\n%s" % (version, self.node.log_text()[-3000:]))

    def wait_trial(self, state, timeout=60):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                trial = self.trial()
                if trial["state"] == state:
                    return trial
            except (OSError, ValueError, KeyError, AssertionError, http.client.HTTPException):
                pass
            time.sleep(0.05)
        self.fail("the trial never reached %s" % state)

    def test_manual_trial_refuses_a_start_then_confirms_then_goes_back_on_request(self):
        self.settings(TrialConfirmation="manual")
        self.node.start()
        self.upgrade(self.package("3.1.0.0"), "3.1.0.0")
        self.upgrade_confirmed("3.1.0.0")
        self.upgrade(self.package("3.2.0.0"), "3.2.0.0")
        events = e2e.EventStream(self.node.port)
        self.addCleanup(events.close)
        trial = self.trial()
        self.assertEqual({"state": "onTrial", "mode": "manual", "startsLeft": 2, "trialVersion": "3.2.0.0",
                          "fallbackVersion": "3.1.0.0", "fallbackAvailable": True, "reason": "", "reasonKind": ""},
                         {k: v for k, v in trial.items() if k != "secondsLeft"})
        self.assertGreater(trial["secondsLeft"], 0)
        # The document is kept while what it is made of is unchanged; its countdown still moves.
        read_at = time.monotonic()
        while time.monotonic() - read_at < 1.1:
            time.sleep(0.05)
        self.assertLess(self.trial()["secondsLeft"], trial["secondsLeft"], "the countdown stood still")
        self.assertTrue(events.wait_trial("onTrial"), "the trial's start is retained for a new stream")

        # A start during the trial is refused from the headers.
        status, body = self.node.upload(self.package("3.3.0.0"))
        self.assertEqual(409, status, body)
        self.assertIn("firmware 3.2.0.0 is on trial; confirm it or roll it back first", json.dumps(body))

        self.assertEqual(200, self.post("confirmUpgrade")[0])
        self.assertTrue(events.wait_trial("confirmed"))
        self.assertEqual("confirmed", self.trial()["state"])
        self.assertEqual(409, self.post("confirmUpgrade")[0], "nothing is on trial any more")

        # Back to 3.1.0.0 on request: 200, then the node resets and runs the fallback.
        self.assertEqual(200, self.post("rollbackUpgrade")[0])
        self.wait_new_process("3.1.0.0")
        self.assertEqual("3.1.0.0", e2e.running_version(self.node_dir))
        later = e2e.EventStream(self.node.port)
        self.addCleanup(later.close)
        self.assertTrue(later.wait_trial("rolledBack"), "the rollback is retained after the reset")
        trial = self.trial()
        self.assertEqual(("rolledBack", False), (trial["state"], trial["fallbackAvailable"]))
        self.assertEqual(("requested", "a client asked to go back to the previous firmware"),
                         (trial["reasonKind"], trial["reason"]))
        status, body = self.post("rollbackUpgrade")
        self.assertEqual(409, status, body)
        self.assertIn("never a fallback", json.dumps(body))
        record = e2e.read_status_file(self.node_dir)
        self.assertEqual("false", record["Upgrade_Succeeded"])
        self.assertTrue(record["Status_Message"].startswith("Rolled back from 3.2.0.0: "), record)
        self.assertIn("Previous upgrade failed: Rolled back from 3.2.0.0", self.node.log_text(True))
        self.assertEqual({"fromVersion": "3.2.0.0", "toVersion": "3.1.0.0", "startedBy": "e2e", "outcome": "rolledBack",
                          "kind": "rollback", "reason": trial["reason"], "reasonKind": "requested"},
                         {k: v for k, v in self.last_history_entry().items() if k != "time"})

    def upgrade_confirmed(self, version):
        self.assertEqual(200, self.post("confirmUpgrade")[0])
        self.assertEqual(version, self.wait_trial("confirmed")["trialVersion"])

    def test_failing_health_check_rolls_back_by_itself(self):
        self.settings(ConfirmAfter="0.2")
        self.node.start()
        self.upgrade(self.package("4.1.0.0"), "4.1.0.0")
        self.wait_trial("confirmed")
        self.upgrade(self.package("4.2.0.0", check="echo cannot open the camera >&2; exit 3"), "4.2.0.0")
        self.wait_new_process("4.1.0.0")
        trial = self.wait_trial("rolledBack")
        self.assertEqual(("4.2.0.0", "4.1.0.0"), (trial["trialVersion"], trial["fallbackVersion"]))
        self.assertEqual("the health check exited with code 3; last output: cannot open the camera", trial["reason"])
        self.assertEqual("healthExit", trial["reasonKind"])
        status, german = self.node.get("upgradeStatus", headers={"Accept-Language": "de"})
        self.assertEqual(200, status)
        self.assertEqual("die Funktionsprüfung endete mit dem Code 3; letzte Ausgabe: cannot open the camera",
                         german["value"]["trial"]["reason"])
        # The previous upgrade's record too, in the request's language.
        self.assertEqual({"outcome": "rolledBack", "statusMessage": "Von 4.2.0.0 zurückgesetzt: "
                                                                    + german["value"]["trial"]["reason"],
                          "reason": german["value"]["trial"]["reason"]},
                         {k: german["value"]["previousUpgrade"][k] for k in ("outcome", "statusMessage", "reason")})
        self.assertEqual("4.1.0.0", e2e.running_version(self.node_dir))
        events = e2e.EventStream(self.node.port)
        self.addCleanup(events.close)
        self.assertTrue(events.wait_trial("rolledBack"))
        logs = self.node.document("upgradeLogs")["value"]["entries"]
        self.assertTrue(any("cannot open the camera" in line for line in logs), logs)
        # The kept line and the node's message, read in German: the log document by the request's
        # language, the event (which no request asks in a language) in each of the node's languages.
        german_reason = german["value"]["trial"]["reason"]
        self.assertEqual("Rolled back from 4.2.0.0: " + trial["reason"], logs[0])
        status, german_logs = self.node.get("upgradeLogs", headers={"Accept-Language": "de"})
        self.assertEqual("Von 4.2.0.0 zurückgesetzt: " + german_reason, german_logs["value"]["entries"][0])
        self.assertTrue(events.wait_for(b"event: log"))
        told = [e for e in events.events("log") if "Rolled back from 4.2.0.0" in e["message"]]
        self.assertEqual(1, len(told), events.events("log"))
        self.assertEqual({"en": "Previous upgrade failed: Rolled back from 4.2.0.0: %s. Please restart the device and "
                                "re-attempt another upgrade." % trial["reason"],
                          "de": "Das letzte Upgrade ist fehlgeschlagen: Von 4.2.0.0 zurückgesetzt: %s. Bitte starten "
                                "Sie das Gerät neu und versuchen Sie das Upgrade erneut." % german_reason},
                         told[0]["texts"])
        self.assertEqual(told[0]["texts"]["en"], told[0]["message"])
        record = e2e.read_status_file(self.node_dir)
        self.assertEqual("Rolled back from 4.2.0.0: " + trial["reason"], record["Status_Message"])
        # The attempt that installed 4.2.0.0 is one entry, which ended rolled back (never "succeeded").
        self.assertEqual({"fromVersion": "4.1.0.0", "toVersion": "4.2.0.0", "startedBy": "e2e", "outcome": "rolledBack",
                          "kind": "upgrade", "reason": trial["reason"], "reasonKind": "healthExit"},
                         {k: v for k, v in self.last_history_entry().items() if k != "time"})
        outcomes = self.node.document("upgradeHistory")["value"]["outcome"]
        self.assertEqual(["succeeded", "rolledBack"], outcomes)
        # The history keeps the reason in English and serves it in the reader's language.
        status, history = self.node.get("upgradeHistory", headers={"Accept-Language": "de"})
        self.assertEqual(german_reason, history["value"]["reason"][-1])

    def test_what_a_killed_nodes_health_check_left_running_ends_at_the_next_start(self):
        self.settings(ConfirmAfter="0.2")
        self.node.start()
        self.upgrade(self.package("5.1.0.0"), "5.1.0.0")
        self.wait_trial("confirmed")
        # The first run leaves a child in the background and waits for it; the second passes.
        pid_file = os.path.join(self.node_dir, "child.pid")
        self.upgrade(self.package("5.2.0.0", check='if [ -e "$VX_NODE_DIR/ran" ]; then exit 0; fi\n'
                                                   'touch "$VX_NODE_DIR/ran"\nsleep 300 &\n'
                                                   'echo $! > "$VX_NODE_DIR/child.tmp"\n'
                                                   'mv "$VX_NODE_DIR/child.tmp" "$VX_NODE_DIR/child.pid"\nwait'),
                     "5.2.0.0")
        child = int(e2e.wait_for("the health check's child", lambda: read_text(pid_file), timeout=60))
        self.addCleanup(end_leftover_sleep, child)
        self.node.kill()
        self.assertTrue(process_runs(child), "the background child outlived the node")

        self.node.start()
        e2e.wait_for("the end of the killed node's check group", lambda: not process_runs(child), timeout=30)
        trial = self.wait_trial("confirmed")
        self.assertEqual(("5.2.0.0", 1), (trial["trialVersion"], trial["startsLeft"]))
        self.assertIsNone(ET.parse(os.path.join(self.node_dir, "Firmware", "Trial.xml")).find("CheckGroup"))


def read_text(path):
    """The file's text without its white space, None while it does not exist."""
    try:
        with open(path, encoding="utf-8") as file:
            return file.read().strip()
    except FileNotFoundError:
        return None


def process_runs(pid):
    """Whether pid runs: a zombie that nobody reaped has ended."""
    try:
        with open("/proc/%d/stat" % pid, encoding="utf-8", errors="replace") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] not in ("Z", "X")
    except (OSError, IndexError):
        return False


def end_leftover_sleep(pid):
    """Kills a check's background sleep that a failed test left."""
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as cmdline:
            if process_runs(pid) and cmdline.read().startswith(b"sleep\0"):
                os.kill(pid, 9)
    except OSError:
        pass


if __name__ == "__main__":
    ARGS, REST = e2e.parse_args()
    e2e.run_tests(REST)
