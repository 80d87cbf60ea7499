#!/usr/bin/env python3
"""Operators only, against a real vxhost: `vxhost --new-token` keeps only the token's hash in the
node's settings; with it, an upgrade needs the token (vxctl --token or VXCTL_TOKEN), a request
without it or with a wrong one is refused with 401 and a reason, a foreign page is refused with 403
even with the token, reading stays open; a change addressed to another name than the node's (a page
whose name was rebound to the node's address) is refused with 421 unless the settings list that name;
a settings file with a broken hash or allowed host keeps the node from serving at all."""

import json
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_support as e2e  # noqa: E402

ARGS = None


class Operators(unittest.TestCase):
    def setUp(self):
        self.work, self.node = e2e.node_in_work_folder(self, ARGS, "operators.", start=False)
        self.node_dir = self.node.node_dir

    def new_token(self):
        made = subprocess.run(e2e.EMULATOR + [ARGS.vxhost, "--node-dir", self.node_dir, "--new-token"],
                              capture_output=True, text=True, timeout=60)
        self.assertEqual(0, made.returncode, made.stderr)
        token = made.stdout.strip()
        self.assertRegex(token, r"^[A-Za-z0-9_-]{43}$")
        return token

    def start(self):
        self.node.start()
        self.url = "http://%s:%d" % (e2e.HOST, self.node.port)

    def add_settings(self, elements):
        path = os.path.join(self.node_dir, "NodeSettings.xml")
        with open(path, encoding="utf-8") as f:
            settings = f.read()
        with open(path, "w", encoding="utf-8") as f:
            f.write(settings.replace("</NodeSettings>", elements + "</NodeSettings>"))

    def command(self, name, headers):
        conn = self.node.connection(30)
        try:
            conn.request("POST", e2e.API + "commands/" + name, body="{}",
                         headers=dict({"Content-Type": "application/json"}, **headers))
            reply = conn.getresponse()
            body = reply.read()
            return reply.status, json.loads(body) if body else None
        finally:
            conn.close()

    def package(self, version):
        return e2e.package_in(self.work, ARGS.vxpkg, version)

    def vxctl(self, *args, token_env=None):
        env = dict(os.environ)
        env.pop("VXCTL_TOKEN", None)
        if token_env is not None:
            env["VXCTL_TOKEN"] = token_env
        return e2e.run_vxctl(ARGS.vxctl, *args, env=env)

    def test_settings_keep_only_the_hash(self):
        token = self.new_token()
        with open(os.path.join(self.node_dir, "NodeSettings.xml"), encoding="utf-8") as f:
            settings = f.read()
        self.assertNotIn(token, settings)
        self.assertRegex(settings, r"<OperatorTokenHash>pbkdf2-sha256\$\d+\$[A-Za-z0-9_-]+\$[A-Za-z0-9_-]+"
                                   r"</OperatorTokenHash>")
        # The rest of the file, comments included, is still there.
        self.assertIn("<SerialNumber>402117</SerialNumber>", settings)
        self.assertIn("<!-- Node id, which is the node's serial number", settings)
        # A second token replaces the first.
        second = self.new_token()
        self.assertNotEqual(token, second)
        with open(os.path.join(self.node_dir, "NodeSettings.xml"), encoding="utf-8") as f:
            self.assertEqual(1, f.read().count("<OperatorTokenHash>"))

    def test_vxctl_with_and_without_the_token(self):
        token = self.new_token()
        self.start()
        package = self.package("6.4.0.0")
        without = self.vxctl("upgrade", self.url, package)
        self.assertEqual(2, without.returncode, without.stdout + without.stderr)
        self.assertIn("the node refused the package (HTTP 401, status -980 kERROR_TOKEN):\n"
                      "  This node takes changes only with its operator token. Give the node's operator token "
                      "with --token or VXCTL_TOKEN.", without.stderr)
        wrong = self.vxctl("upgrade", self.url, package, token_env=token[:-1] + ("A" if token[-1] != "A" else "B"))
        self.assertEqual(2, wrong.returncode)
        self.assertIn("HTTP 401", wrong.stderr)
        self.assertIn("The operator token is not this node's.", wrong.stderr)
        # Said once: by the node.
        self.assertEqual(1, wrong.stderr.count("not this node's"), wrong.stderr)
        # A token pasted with the next line: said so, instead of the node's "malformed request".
        pasted = self.vxctl("upgrade", self.url, package, token_env=token + "\nnext line")
        self.assertEqual(2, pasted.returncode)
        self.assertIn("the operator token from VXCTL_TOKEN holds a line break", pasted.stderr)
        self.assertIsNone(e2e.active_slot(self.node_dir))
        # Reading needs no token.
        self.assertEqual(0, self.vxctl("info", self.url).returncode)

        e2e.needs_reexec(self)
        with_option = self.vxctl("upgrade", self.url, package, "--token", token)
        self.assertEqual(0, with_option.returncode, with_option.stdout + with_option.stderr)
        self.assertIn("node is back, firmware 6.4.0.0", with_option.stdout)
        # The token is the node's own, kept across its reset.
        with_environment = self.vxctl("upgrade", self.url, self.package("6.5.0.0"), token_env=token)
        self.assertEqual(0, with_environment.returncode, with_environment.stdout + with_environment.stderr)
        self.assertEqual("6.5.0.0", e2e.running_version(self.node_dir))

    def test_raw_requests(self):
        token = self.new_token()
        self.start()
        package = self.package("6.4.0.0")
        status, body = self.node.upload(package)
        self.assertEqual(401, status)
        self.assertEqual("tokenRequired", body["reason"])
        own = "http://%s:%d" % (e2e.HOST, self.node.port)
        status, body = self.node.upload(package, headers={"Authorization": "Bearer " + token,
                                                          "Origin": "http://evil.example",
                                                          "Sec-Fetch-Site": "cross-site"})
        self.assertEqual(403, status)
        self.assertEqual("foreignOrigin", body["reason"])
        self.assertIsNone(e2e.active_slot(self.node_dir))
        for name in ("info", "upgradeInfo", "upgradeStatus", "upgradeLogs"):
            self.assertEqual(200, self.node.get(name)[0], name)
        status, body = self.node.upload(package, headers={"Authorization": "Bearer " + token, "Origin": own})
        self.assertEqual(200, status, body)

    def test_changes_only_under_the_nodes_own_names(self):
        self.add_settings("<AllowedHost>node.plant.example</AllowedHost>")
        self.start()
        package = self.package("6.4.0.0")
        port = self.node.port
        # A page whose name was rebound to the node's address: its Host and Origin agree.
        rebound = {"Host": "evil.example:%d" % port, "Origin": "http://evil.example:%d" % port}
        status, body = self.node.upload(package, headers=rebound)
        self.assertEqual(421, status, body)
        self.assertEqual("foreignHost", body["reason"])
        self.assertEqual(421, self.command("rollbackUpgrade", rebound)[0])
        self.assertIsNone(e2e.active_slot(self.node_dir))
        self.assertEqual(200, self.node.get("info", headers=rebound)[0])
        # The listed name is the node's: the command reaches its resource, which finds nothing on trial.
        listed = {"Host": "node.plant.example:%d" % port, "Origin": "http://node.plant.example:%d" % port}
        status, body = self.command("confirmUpgrade", listed)
        self.assertEqual(409, status, body)
        self.assertNotIn("reason", body)

    def test_broken_settings_keep_the_node_from_serving(self):
        path = os.path.join(self.node_dir, "NodeSettings.xml")
        with open(path, encoding="utf-8") as f:
            settings = f.read()
        for element, message in (("<OperatorTokenHash>plain</OperatorTokenHash>",
                                  "cannot read the operator token hash"),
                                 ("<AllowedHost>http://node.plant.example</AllowedHost>",
                                  "'http://node.plant.example' is no host name or address")):
            with open(path, "w", encoding="utf-8") as f:
                f.write(settings.replace("</NodeSettings>", element + "</NodeSettings>"))
            served = subprocess.run(e2e.EMULATOR + [ARGS.vxhost, "--node-dir", self.node_dir, "--port", "0",
                                                    "--bind", e2e.HOST],
                                    capture_output=True, text=True, timeout=60)
            self.assertEqual(1, served.returncode, element)
            self.assertIn(message, served.stderr, element)

if __name__ == "__main__":
    ARGS, REST = e2e.parse_args("--vxctl")
    e2e.run_tests(REST)
