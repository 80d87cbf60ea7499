#!/usr/bin/env python3
"""vxctl's command line and output against a real vxhost: a slip of a command names the nearest one,
help and COMMAND --help print the usage, --version its version and --help every exit status; the
documents as JSON (status, info, history, logs, inspect) valid against the schemas kept here, and
as text without empty fields or an idle node's "Upgrade completed"; status with the running firmware
and a slot table that follows an upgrade confirmed and one rolled back; an upgrade's JSON lines and
its timed step lines without a terminal; --timeout running out on a trial exits 3; a 429 says when
to try again; on a terminal the upgrade draws its bars and a package for another model names
--skip-validation."""

import http.server
import json
import os
import pty
import select
import subprocess
import sys
import tarfile
import threading
import time
import unittest

import jsonschema

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_support as e2e  # noqa: E402

ARGS = None

TIME = {"type": "string", "pattern": r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$"}
TEXT = {"type": "string"}
TEXTS = {"type": "array", "items": TEXT}
NULLABLE_TEXT = {"type": ["string", "null"]}
ATTEMPT = {
    "type": "object",
    "required": ["id", "kind", "phase", "ended", "startedBy", "fromVersion", "toVersion", "reason", "reasonKind",
                 "phases", "phaseTimes"],
    "properties": {"id": {"type": "integer", "minimum": 0}, "kind": {"enum": ["upgrade", "rollback"]},
                   "phase": {"enum": ["none", "receiving", "checking", "refused", "installing", "failed",
                                      "resetPending", "restarting", "onTrial", "confirmed", "rollingBack",
                                      "rolledBack"]},
                   "ended": {"type": "boolean"}, "phases": TEXTS, "phaseTimes": {"type": "array", "items": TIME}},
}
SLOT = {
    "type": "object",
    "required": ["slot", "version", "state", "installed", "activated", "startsLeft"],
    "additionalProperties": False,
    "properties": {"slot": {"enum": ["active", "other"]}, "version": NULLABLE_TEXT,
                   "state": {"enum": ["good", "bad", "on trial", "empty"]},
                   "installed": {"anyOf": [TIME, {"type": "null"}]}, "activated": {"anyOf": [TIME, {"type": "null"}]},
                   "startsLeft": {"type": ["integer", "null"]}},
}
FACTS = {
    "type": "object",
    "required": ["version", "models", "modelNumbers", "controllers", "firmwareTag", "signed", "fileBytes", "members"],
    "properties": {"version": TEXT, "models": TEXTS, "modelNumbers": TEXTS, "controllers": TEXTS,
                   "firmwareTag": TEXT, "signed": {"type": "boolean"}, "fileBytes": {"type": "integer", "minimum": 1},
                   "members": {"type": "integer", "minimum": 1}},
}
# The node's verdict on a package from its head, as the node answers it and vxctl passes it on.
VERDICT = {
    "type": "object",
    "required": ["fits", "version", "running", "findings"],
    "properties": {"fits": {"type": "boolean"}, "version": TEXT, "running": TEXT,
                   "findings": {"type": "array", "items": {
                       "type": "object", "required": ["kind", "values", "text", "refuses"],
                       "additionalProperties": False,
                       "properties": {"kind": TEXT, "values": TEXTS, "text": TEXT, "refuses": {"type": "boolean"}}}}},
}
SCHEMAS = {
    "verdict": VERDICT,
    "status": {"type": "object", "required": ["firmware", "slots", "attempt", "trial"],
               "properties": {"firmware": TEXT, "attempt": ATTEMPT,
                              "slots": {"type": "array", "items": SLOT, "minItems": 2, "maxItems": 2}}},
    "info": {"type": "object", "required": ["info", "identity", "firmware"],
             "properties": {"info": {"type": "object", "required": ["serialNumber"]},
                            "identity": {"type": "object", "additionalProperties": TEXT}, "firmware": TEXT}},
    "history": {"type": "object", "required": ["attempts"],
                "properties": {"attempts": {"type": "array", "items": {
                    "type": "object", "required": ["time", "fromVersion", "toVersion", "startedBy", "outcome", "reason"],
                    "additionalProperties": TEXT}}}},
    "logs": {"type": "object", "required": ["entries"], "properties": {"entries": TEXTS}},
    "inspect": {"type": "object", "required": ["package"], "properties": {
        "package": FACTS,
        "node": {"type": "object", "required": ["address", "verdict"], "properties": {"verdict": VERDICT}}}},
    # One line of an upgrade's progress: a step with its share, a message, the attempt's phase, or the
    # result.
    "upgrade line": {"type": "object", "required": ["time"], "properties": {"time": TIME},
                     "anyOf": [{"required": ["step"]}, {"required": ["message"]},
                               {"required": ["error", "exitCode"]},
                               {"required": ["attempt", "phase"], "properties": {"phase": ATTEMPT["properties"]["phase"]}},
                               {"required": ["result", "attempt"], "properties": {"result": {"enum": [
                                   "confirmed", "rolledBack", "failed", "refused"]}}}]},
}


def valid(test, name, document):
    jsonschema.Draft202012Validator.check_schema(SCHEMAS[name])
    jsonschema.validate(document, SCHEMAS[name], cls=jsonschema.Draft202012Validator)
    return document


class VxctlCommands(unittest.TestCase):
    def setUp(self):
        self.work, self.node = e2e.node_in_work_folder(self, ARGS, "vxctl-commands.")
        self.url = "http://%s:%d" % (e2e.HOST, self.node.port)

    def vxctl(self, *args):
        return e2e.run_vxctl(ARGS.vxctl, *args)

    def package(self, version, health=None, **fit):
        return e2e.package_in(self.work, ARGS.vxpkg, version, size=256 * 1024, health=health, **fit)

    def json_of(self, name, *args):
        result = self.vxctl(*args)
        self.assertEqual(0, result.returncode, result.stdout + result.stderr)
        return valid(self, name, json.loads(result.stdout))

    def slots(self):
        return {slot["slot"]: slot for slot in self.json_of("status", "status", self.url, "--json")["slots"]}

    def test_command_line_slips_help_and_version(self):
        package = self.package("6.4.0.0")
        # (arguments, exit status, what it writes, what it must not write)
        cases = [
            (("upgarde", self.url, package), 2, 'unknown command "upgarde"; did you mean "upgrade"?',
             "too many arguments"),
            (("stauts", self.url), 2, 'unknown command "stauts"; did you mean "status"? The commands are info, '
                                      'status, logs, history, inspect, upgrade, confirm, rollback, help.', None),
            (("status", self.url, "--jsno"), 2, "unknown option --jsno; did you mean --json?", None),
            (("confirm", self.url, "--json"), 2, "confirm takes no --json", None),
            (("status",), 2, "missing arguments for status; usage: vxctl status URL", None),
            (("help",), 0, "Usage: vxctl COMMAND ARGUMENTS [options]", None),
            (("help", "upgrade"), 0, "Usage: vxctl upgrade URL PACKAGE", "Commands:"),
            (("status", "--help"), 0, "Usage: vxctl status URL [--json]", "--skip-validation"),
            (("status", "--help"), 0, "  --json ", "Commands:"),
            (("upgrade", self.url, package, "--help"), 0, "Usage: vxctl upgrade URL PACKAGE", "Commands:"),
            (("--version",), 0, "vxctl 1.", None),
        ]
        for args, code, says, never in cases:
            with self.subTest(args=args[0:2]):
                result = self.vxctl(*args)
                self.assertEqual(code, result.returncode, result.stdout + result.stderr)
                self.assertIn(says, result.stdout + result.stderr)
                if never:
                    self.assertNotIn(never, result.stdout + result.stderr)
        self.assertRegex(self.vxctl("--version").stdout, r"^vxctl \d+\.\d+\.\d+\.\d+\n$")
        usage = self.vxctl("--help").stdout
        for line in ("0  done; for upgrade: the node runs the new firmware and has confirmed it",
                     "1  the upgrade failed or was rolled back",
                     "2  the node refused the request or cannot be reached, the arguments are wrong",
                     "3  --timeout ran out while the new firmware was still on trial"):
            self.assertIn(line, usage)
        self.assertEqual([], self.node.document("upgradeHistory")["value"]["time"])

    def test_documents_as_text_and_json_on_an_idle_node(self):
        status = self.vxctl("status", self.url)
        self.assertEqual(0, status.returncode, status.stderr)
        self.assertRegex(status.stdout, r"firmware\s+6\.2\.14\.3\n")
        self.assertRegex(status.stdout, r"last attempt\s+none since this node was set up\n")
        self.assertNotIn("Upgrade completed", status.stdout)
        self.assertNotIn("percentComplete", status.stdout)
        self.assertRegex(status.stdout, r"slot\s+version\s+state\s+installed\s+activated\s+starts left\n"
                                        r"active\s+6\.2\.14\.3\s+good\s+-\s+-\s+-\n"
                                        r"other\s+-\s+empty\s+-\s+-\s+-\n")
        info = self.vxctl("info", self.url)
        self.assertEqual(0, info.returncode, info.stderr)
        self.assertRegex(info.stdout, r"serialNumber\s+402117\n")
        # Every line has a value: the family this node's identity leaves without a text is not shown.
        for line in info.stdout.splitlines():
            self.assertRegex(line, r"^\S+\s+\S", info.stdout)
        self.assertNotIn("family", info.stdout)
        logs = self.vxctl("logs", self.url)
        self.assertEqual((0, "the upgrade log has no lines\n"), (logs.returncode, logs.stdout))

        documents = {
            "status": self.json_of("status", "status", self.url, "--json"),
            "info": self.json_of("info", "info", self.url, "--json"),
            "history": self.json_of("history", "history", self.url, "--json"),
            "logs": self.json_of("logs", "logs", self.url, "--json"),
        }
        self.assertEqual(("6.2.14.3", 0, "none"), (documents["status"]["firmware"], documents["status"]["attempt"]["id"],
                                                   documents["status"]["attempt"]["phase"]))
        self.assertEqual(("402117", "ZR-4000", "6.2.14.3"),
                         (documents["info"]["info"]["serialNumber"], documents["info"]["identity"]["Model"],
                          documents["info"]["firmware"]))
        self.assertEqual(([], []), (documents["history"]["attempts"], documents["logs"]["entries"]))

    def test_inspect_shows_the_package_and_the_node_verdict(self):
        fits = self.package("6.4.0.0")
        other = self.package("6.4.0.1", model="ZR-9999")
        alone = self.json_of("inspect", "inspect", fits, "--json")
        self.assertNotIn("node", alone)
        self.assertEqual(("6.4.0.0", ["ZR-4000"], ["13"], "1", False),
                         tuple(alone["package"][k] for k in ("version", "models", "controllers", "firmwareTag",
                                                             "signed")))
        self.assertEqual(os.path.getsize(fits), alone["package"]["fileBytes"])
        # (package, fits the node, the kinds the node finds)
        for package, fit, kinds in ((fits, True, []), (other, False, ["model"]),
                                    (self.package("2.0.0.0"), True, ["downgrade"])):
            with self.subTest(package=os.path.basename(package)):
                verdict = self.json_of("inspect", "inspect", package, self.url, "--json")["node"]["verdict"]
                self.assertEqual((fit, kinds, "6.2.14.3"),
                                 (verdict["fits"], [f["kind"] for f in verdict["findings"]], verdict["running"]))
        text = self.vxctl("inspect", other, self.url)
        self.assertEqual(0, text.returncode, text.stderr)
        self.assertRegex(text.stdout, r"version\s+6\.4\.0\.1\n")
        self.assertRegex(text.stdout, r"size\s+\d+\.\d MiB \(\d+ members")
        self.assertRegex(text.stdout, r'verdict\s+The upgrade package is incompatible with this device.*models '
                                      r'"ZR-9999".*\(the node refuses it\)\n')
        broken = os.path.join(self.work, "notes.txt")
        with open(broken, "w") as f:
            f.write("not a package\n")
        refused = self.vxctl("inspect", broken)
        self.assertEqual(2, refused.returncode)
        self.assertIn("cannot inspect the package", refused.stderr)
        self.assertEqual([], self.node.document("upgradeHistory")["value"]["time"])

    def test_upgrade_lines_and_the_slot_table_follow_confirmed_and_rolled_back(self):
        e2e.needs_reexec(self)
        lines = self.vxctl("upgrade", self.url, self.package("6.4.0.0"), "--json")
        self.assertEqual(0, lines.returncode, lines.stdout + lines.stderr)
        parsed = [valid(self, "upgrade line", json.loads(line)) for line in lines.stdout.splitlines()]
        steps = [(p["step"], p.get("percent")) for p in parsed if "step" in p]
        self.assertIn(("upload", 100), steps)
        self.assertIn(("install", 100), steps)
        self.assertIn("restart", [step for step, _ in steps])
        self.assertEqual("confirmed", parsed[-1]["result"])
        # The attempt's phases as the node went through them, each once.
        phases = [p["phase"] for p in parsed if "phase" in p and "attempt" in p and "result" not in p]
        self.assertEqual(len(phases), len(set(phases)), phases)
        self.assertEqual("confirmed", phases[-1], phases)
        # A refusal ends the lines with its error.
        refused = self.vxctl("upgrade", self.url, self.package("6.4.0.2", model="ZR-9999"), "--yes", "--json")
        self.assertEqual(2, refused.returncode, refused.stdout + refused.stderr)
        last = valid(self, "upgrade line", json.loads(refused.stdout.splitlines()[-1]))
        self.assertEqual(2, last["exitCode"])
        self.assertIn("the node refused the package (HTTP 422", last["error"])
        self.assertEqual("6.4.0.0", self.slots()["active"]["version"])

        plain = self.vxctl("upgrade", self.url, self.package("6.5.0.0", health=e2e.health_check(3)))
        self.assertEqual(1, plain.returncode, plain.stdout + plain.stderr)
        # Without a terminal: each step's line leads with the time and names the step.
        stamp = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ "
        self.assertRegex(plain.stdout, stamp + r"upload 100 % \(\d+\.\d MiB of \d+\.\d MiB\)\n")
        self.assertRegex(plain.stdout, stamp + r"install 100 %\n")
        self.assertRegex(plain.stdout, stamp + r"restart: waiting for the node to restart\n")
        self.assertRegex(plain.stdout, r"rolled back to 6\.4\.0\.0: .*health check: exit 3")
        slots = self.slots()
        self.assertEqual(("6.4.0.0", "good"), (slots["active"]["version"], slots["active"]["state"]))
        self.assertEqual(("6.5.0.0", "bad"), (slots["other"]["version"], slots["other"]["state"]))
        self.assertIsNotNone(slots["other"]["installed"])
        text = self.vxctl("status", self.url).stdout
        self.assertRegex(text, r"active\s+6\.4\.0\.0\s+good\s+\S+Z\s+\S+Z\s+-\n")
        self.assertRegex(text, r"other\s+6\.5\.0\.0\s+bad\s+\S+Z\s+-\s+-\n")
        self.assertRegex(text, r"last attempt\s+#3 upgrade 6\.4\.0\.0 -> 6\.5\.0\.0, started by vxctl\n")
        self.assertRegex(text, r"phase\s+rolled back since \S+Z\n")

    def test_timeout_on_trial_has_its_own_exit_status(self):
        e2e.needs_reexec(self)
        self.node.stop()
        e2e.set_node_settings(self.node.node_dir, TrialConfirmation="manual")
        self.node.start()
        self.url = "http://%s:%d" % (e2e.HOST, self.node.port)
        result = self.vxctl("upgrade", self.url, self.package("6.4.0.0"), "--timeout", "2")
        self.assertEqual(3, result.returncode, result.stdout + result.stderr)
        self.assertIn("firmware 6.4.0.0 is still on trial after 2 s", result.stderr)
        self.assertEqual("onTrial", e2e.trial(self.node)["state"])
        status = self.json_of("status", "status", self.url, "--json")
        self.assertEqual(("onTrial", "on trial"), (status["attempt"]["phase"], status["slots"][0]["state"]))
        self.assertEqual(0, self.vxctl("confirm", self.url).returncode)

    def test_on_a_terminal_bars_are_drawn_and_a_misfit_names_skip_validation(self):
        code, output = self.on_a_terminal("n", "upgrade", self.url, self.package("6.4.0.0", model="ZR-9999"))
        self.assertEqual(2, code, output)
        self.assertIn("The node refuses this package unless its validation is skipped (--skip-validation).", output)
        self.assertIn("not confirmed (a package for another model); nothing was uploaded", output)
        e2e.needs_reexec(self)
        code, output = self.on_a_terminal(None, "upgrade", self.url, self.package("6.4.0.1"))
        self.assertEqual(0, code, output)
        self.assertRegex(output, r"upload\s+\[#{30}\] 100 %  \d+\.\d MiB of \d+\.\d MiB")
        self.assertRegex(output, r"install\s+\[#{30}\] 100 %")
        self.assertIn("firmware 6.4.0.1 confirmed", output)

    def test_too_many_requests_says_when_to_try_again(self):
        with RefusingNode(429, {"Retry-After": "17"},
                          {"status": -980, "name": "kERROR_TOKEN", "reason": "tooManyFailures",
                           "message": "Too many wrong operator tokens from this address; try again later."}) as url:
            result = self.vxctl("confirm", url)
        self.assertEqual(2, result.returncode, result.stdout + result.stderr)
        self.assertIn("the node refused to confirm the firmware (HTTP 429, status -980 kERROR_TOKEN):\n"
                      "  Too many wrong operator tokens from this address; try again later. The node asks to wait "
                      "17 s before the next try.", result.stderr)

    def test_the_node_judges_a_package_from_its_head(self):
        package = self.package("6.4.0.0", model="ZR-9999")
        with tarfile.open(package) as whole, tarfile.open(os.path.join(self.work, "head.tar"), "w") as head:
            for member in whole.getmembers():
                if member.name == "Manifest" or member.name.endswith("-appinfo.xml"):
                    head.addfile(member, whole.extractfile(member))
        with open(os.path.join(self.work, "head.tar"), "rb") as f:
            head_bytes = f.read()
        # (form fields, HTTP status, the kinds found)
        cases = [
            ({"packageBytes": str(os.path.getsize(package))}, 200, ["model"]),
            ({"skipValidation": "true"}, 200, []),
            ({"packageBytes": str(1 << 60), "skipValidation": "true"}, 200, ["noRoom"]),
        ]
        for fields, status, kinds in cases:
            with self.subTest(fields=fields):
                code, body = self.node.post_multipart("commands/checkPackage",
                                                      [("head", "head.tar", head_bytes)] +
                                                      [(name, None, value.encode()) for name, value in fields.items()])
                self.assertEqual(status, code, body)
                valid(self, "verdict", body)
                self.assertEqual(kinds, [f["kind"] for f in body["findings"]])
                self.assertEqual(not kinds, body["fits"])
        code, body = self.node.post_multipart("commands/checkPackage", [("packageBytes", None, b"1")])
        self.assertEqual(400, code, body)
        # Judging changes nothing.
        self.assertEqual([], self.node.document("upgradeHistory")["value"]["time"])
        self.assertEqual(0, self.node.document("upgradeStatus")["value"]["attempt"]["id"])

    def test_a_rule_of_the_node_shows_in_vxctl_unchanged(self):
        # A node that takes only signed packages: its verdict names the refusal, and vxctl says it
        # before anything is uploaded, with no rule of its own.
        key = os.path.join(self.work, "trusted")
        subprocess.run(e2e.EMULATOR + [ARGS.vxpkg, "keygen", key + ".pem", key + ".pub"], check=True,
                       stdout=subprocess.DEVNULL)
        self.node.stop()
        settings = os.path.join(self.node.node_dir, "NodeSettings.xml")
        with open(settings, encoding="utf-8") as f:
            text = f.read()
        with open(settings, "w", encoding="utf-8") as f:
            f.write(text.replace("</NodeSettings>", "  <TrustedKey>%s.pub</TrustedKey>\n</NodeSettings>" % key))
        self.node.start()
        self.url = "http://%s:%d" % (e2e.HOST, self.node.port)
        unsigned = self.package("6.4.0.0")
        verdict = self.json_of("inspect", "inspect", unsigned, self.url, "--json")["node"]["verdict"]
        self.assertEqual((False, ["unsigned"]), (verdict["fits"], [f["kind"] for f in verdict["findings"]]))
        result = self.vxctl("upgrade", self.url, unsigned)
        self.assertEqual(2, result.returncode, result.stdout + result.stderr)
        self.assertIn("warning: The upgrade package is not signed by a key this node trusts", result.stderr)
        self.assertIn("this upgrade needs a confirmation (a package the node refuses unsigned)", result.stderr)
        self.assertNotIn("--skip-validation", result.stderr)
        signed = e2e.package_in(self.work, ARGS.vxpkg, "6.4.0.1", key=key + ".pem")
        verdict = self.json_of("inspect", "inspect", signed, self.url, "--json")["node"]["verdict"]
        self.assertEqual((True, []), (verdict["fits"], verdict["findings"]))
        self.assertEqual([], self.node.document("upgradeHistory")["value"]["time"])

    def on_a_terminal(self, answer, *args):
        """vxctl with a pseudo-terminal as stdin, stdout and stderr; answer typed once it asks (None:
        it must not ask). Returns (exit status, everything it wrote)."""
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
                    self.assertIsNotNone(answer, output.decode(errors="replace"))
                    os.write(master, answer.encode() + b"\n")
                    asked = True
            else:
                self.fail("vxctl did not end; it wrote:\n" + output.decode(errors="replace"))
            return process.wait(timeout=60), output.decode(errors="replace").replace("\r", "\n")
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()
            os.close(master)


class RefusingNode:
    """A stand-in node on 127.0.0.1 that answers every POST with one refusal (status, headers, JSON
    body) and every GET with an empty document."""

    def __init__(self, status, headers, body):
        self.status, self.headers, self.body = status, headers, json.dumps(body).encode()

    def __enter__(self):
        owner = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def answer(self, status, headers, body):
                self.send_response(status)
                for name, value in headers.items():
                    self.send_header(name, value)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def do_POST(self):
                self.rfile.read(int(self.headers.get("Content-Length") or 0))
                self.answer(owner.status, owner.headers, owner.body)

            def do_GET(self):
                self.answer(200, {}, b'{"value": {}}')

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer((e2e.HOST, 0), Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, kwargs={"poll_interval": 0.1}, daemon=True)
        self.thread.start()
        return "http://%s:%d" % (e2e.HOST, self.server.server_address[1])

    def __exit__(self, *exc):
        self.server.shutdown()
        self.thread.join(timeout=10)
        self.server.server_close()


if __name__ == "__main__":
    ARGS, REST = e2e.parse_args("--vxctl")
    e2e.run_tests(REST)
