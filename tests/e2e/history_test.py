#!/usr/bin/env python3
"""The node's upgrade history against a real vxhost: a refused start from the page and a successful
upgrade by vxctl are both recorded with versions, who started them and how they ended; the
document is valid against its own schema; `vxctl history` prints it; a line torn by a kill -9 in
the middle of an append is dropped, and the history goes on after it; the history survives the
node's reset."""

import os
import sys
import unittest

import jsonschema

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_support as e2e  # noqa: E402

ARGS = None
COLUMNS = ("time", "fromVersion", "toVersion", "startedBy", "outcome", "reason", "kind", "reasonKind")


class History(unittest.TestCase):
    def setUp(self):
        self.work, self.node = e2e.node_in_work_folder(self, ARGS, "history.")
        self.node_dir = self.node.node_dir
        self.url = "http://%s:%d" % (e2e.HOST, self.node.port)

    def package(self, version, **fit):
        return e2e.package_in(self.work, ARGS.vxpkg, version, **fit)

    def vxctl(self, *args):
        return e2e.run_vxctl(ARGS.vxctl, *args)

    def entries(self):
        body = self.node.document("upgradeHistory")
        jsonschema.Draft202012Validator.check_schema(body["schema"])
        jsonschema.validate(body["value"], body["schema"], cls=jsonschema.Draft202012Validator)
        value = body["value"]
        self.assertEqual(set(COLUMNS), set(value))
        return [dict((column, value[column][i]) for column in COLUMNS) for i in range(len(value["time"]))]

    def test_attempts_are_recorded_served_and_printed(self):
        self.assertEqual([], self.entries())
        self.assertIn("no upgrade attempts recorded", self.vxctl("history", self.url).stdout)

        # Refused in German; kept in English and read in the reader's language.
        status, body = self.node.upload(self.package("9.0.0.0", model="ZR-9999"),
                                        headers={"X-Vx-Client": "page", "Accept-Language": "de"})
        self.assertEqual(422, status)
        self.assertIn("nicht kompatibel", body["message"])
        refused = self.entries()
        self.assertEqual(1, len(refused))
        self.assertEqual(("6.2.14.3", "9.0.0.0", "page", "refused"),
                         tuple(refused[0][c] for c in ("fromVersion", "toVersion", "startedBy", "outcome")))
        self.assertIn("incompatible", refused[0]["reason"])
        self.assertEqual(("upgrade", "validation"), (refused[0]["kind"], refused[0]["reasonKind"]))
        with open(os.path.join(self.node_dir, "UpgradeHistory.jsonl"), encoding="utf-8") as f:
            self.assertIn('the package fits models \\"ZR-9999\\", not this node', f.read())
        status, german = self.node.get("upgradeHistory", headers={"Accept": "application/json", "Accept-Language": "de"})
        self.assertEqual(200, status)
        self.assertIn("nicht kompatibel", german["value"]["reason"][0])
        self.assertNotIn("incompatible", german["value"]["reason"][0])
        self.assertRegex(refused[0]["time"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")

        e2e.needs_reexec(self)
        upgraded = self.vxctl("upgrade", self.url, self.package("6.4.0.0"))
        self.assertEqual(0, upgraded.returncode, upgraded.stdout + upgraded.stderr)
        # Recorded before the reset, read from the restarted node.
        entries = self.entries()
        self.assertEqual(2, len(entries))
        self.assertEqual(("6.2.14.3", "6.4.0.0", "vxctl", "succeeded", ""),
                         tuple(entries[1][c] for c in ("fromVersion", "toVersion", "startedBy", "outcome", "reason")))

        printed = self.vxctl("history", self.url)
        self.assertEqual(0, printed.returncode, printed.stderr)
        lines = printed.stdout.splitlines()
        self.assertEqual(2, len(lines), printed.stdout)
        self.assertRegex(lines[0], r"^\S+Z  6\.2\.14\.3 -> 9\.0\.0\.0  page  refused: .*incompatible")
        self.assertRegex(lines[1], r"^\S+Z  6\.2\.14\.3 -> 6\.4\.0\.0  vxctl  succeeded$")

        # What a kill -9 in the middle of an append leaves; the node reads on and appends after it.
        with open(os.path.join(self.node_dir, "UpgradeHistory.jsonl"), "a", encoding="utf-8") as f:
            f.write('{"time":"2026-12-14T12:00:00Z","fromVersion":"6.4.0.0","toVer')
        self.assertEqual(2, len(self.entries()))
        status, _ = self.node.upload(self.package("9.0.0.1", model="ZR-9999"))
        self.assertEqual(422, status)
        entries = self.entries()
        self.assertEqual(3, len(entries))
        self.assertEqual(("6.4.0.0", "9.0.0.1", "refused"),
                         tuple(entries[2][c] for c in ("fromVersion", "toVersion", "outcome")))


if __name__ == "__main__":
    ARGS, REST = e2e.parse_args("--vxctl")
    e2e.run_tests(REST)
