#!/usr/bin/env python3
"""Operators only, in headless Chromium against a real vxhost with an operator token: the page opened
without the token cannot start an upgrade and says why (and no attempt is recorded); the page opened with the address the
node's start prints ("#token=...") drops the token from its address, holds it only as an HttpOnly,
SameSite=Strict cookie, and starts an upgrade that ends with the node back and in the page's
history section as started by the page; a form on a page of
another origin that posts to the node is refused with 403."""

import argparse
import http.server
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_support as e2e  # noqa: E402
from browser_test import PHONE, browser, save_shots, start_with_package  # noqa: E402

from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402

ARGS = None


class ForeignSite:
    """A page of another origin (another port of 127.0.0.1) whose form posts to the node at once."""

    def __init__(self, node_url):
        page = ("<!doctype html><form id=f method=post enctype=multipart/form-data action='%s"
                "/internal/platform/commands/upgrade'><input name=package value=x></form>"
                "<script>document.getElementById('f').submit()</script>" % node_url).encode()

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(page)))
                self.end_headers()
                self.wfile.write(page)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer((e2e.HOST, 0), Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)

    def __enter__(self):
        self.thread.start()
        return "http://%s:%d/" % (e2e.HOST, self.server.server_address[1])

    def __exit__(self, *exc):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join(timeout=10)


class OperatorPage(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="vxoperators.")
        self.addCleanup(shutil.rmtree, self.work, True)
        self.node_dir = e2e.copy_node(ARGS.node_template, os.path.join(self.work, "node"))
        made = subprocess.run([ARGS.vxhost, "--node-dir", self.node_dir, "--new-token"],
                              capture_output=True, text=True, timeout=60)
        self.assertEqual(0, made.returncode, made.stderr)
        self.token = made.stdout.strip()
        self.node = e2e.Node(ARGS.vxhost, self.node_dir, os.path.join(self.work, "vxhost.log"))
        self.addCleanup(self.node.kill)
        self.node.start()
        self.url = "http://%s:%d/" % (e2e.HOST, self.node.port)
        self.driver = browser()
        # Whichever browser the test ends with.
        self.addCleanup(lambda: self.driver.quit())
        self.wait = WebDriverWait(self.driver, 60, poll_frequency=0.05)

    def text(self, element_id):
        return self.driver.find_element(By.ID, element_id).text

    def open(self, address):
        self.driver.get(address)
        self.wait.until(lambda d: self.text("summary-version") != "" and
                        d.find_element(By.ID, "state").get_attribute("data-state") != "")

    def package(self, version):
        payload = os.path.join(self.work, "payload-" + version)
        e2e.make_payload(payload, version, size=64 << 10)
        return e2e.make_package(ARGS.vxpkg, payload, os.path.join(self.work, "p-%s.tar.gz" % version), version)

    def choose_and_start(self, package, answer="confirm"):
        """Chooses the package, presses Start and answers the page's question about it."""
        start_with_package(self.driver, self.wait, package, answer)

    def test_without_the_token_the_page_cannot_start_and_says_why(self):
        self.open(self.url)
        self.choose_and_start(self.package("6.4.0.0"))
        self.wait.until(lambda d: "operators" in self.text("message"))
        self.assertIn("operator token", self.text("detail"))
        self.assertIsNone(e2e.active_slot(self.node_dir))
        # Refused by the router before the upgrader saw it: no attempt in the history.
        self.assertEqual("No upgrade attempts recorded", self.text("history"))
        save_shots(self.driver, ARGS.screenshots, "token-needed")
        # The same in German.
        self.driver.quit()
        self.driver = browser("de-DE")
        self.wait = WebDriverWait(self.driver, 60, poll_frequency=0.05)
        self.open(self.url)
        self.choose_and_start(self.package("6.4.0.0"))
        self.wait.until(lambda d: "Betreiber" in self.text("message"))
        self.assertIsNone(e2e.active_slot(self.node_dir))
        save_shots(self.driver, ARGS.screenshots, "token-needed")

    def test_the_page_exchanges_the_token_for_a_cookie_and_starts_an_upgrade(self):
        self.open(self.url + "#token=" + self.token)
        # Out of the address (and so out of the history) at once.
        self.wait.until(lambda d: d.current_url == self.url)
        self.assertNotIn(self.token, self.driver.execute_script("return location.href + document.cookie;"))
        self.wait.until(lambda d: d.get_cookie("vx_operator") is not None)
        cookie = self.driver.get_cookie("vx_operator")
        self.assertTrue(cookie["httpOnly"])
        self.assertEqual("Strict", cookie["sameSite"])
        self.assertEqual(self.token, cookie["value"])
        self.assertEqual("", self.text("message"))

        self.choose_and_start(self.package("6.4.0.0"))
        self.wait.until(lambda d: "is back" in self.text("message"))
        self.assertIn("6.4.0.0", self.text("message"))
        self.assertEqual("6.4.0.0", e2e.running_version(self.node_dir))
        # The node's history names the page as the one that started it.
        self.wait.until(lambda d: "6.2.14.3 → 6.4.0.0 page succeeded" in " ".join(self.text("history").split()))
        # The cookie outlives the node's restart: the restarted node keeps the same token.
        self.choose_and_start(self.package("6.5.0.0"))
        self.wait.until(lambda d: "is back" in self.text("message") and "6.5.0.0" in self.text("message"))

    OPERATOR_CASES = (
        # language, phone width, the page's operator state without the token and with it, the
        # refusal's word
        ("en-US", False, "Read-only: open this page with the node's operator link to change the node",
         "Operator: this page can change the node", "operators"),
        ("de-DE", True, "Nur lesen: Öffnen Sie diese Seite mit dem Betreiber-Link des Knotens, um ihn zu ändern",
         "Betreiber: Diese Seite kann den Knoten ändern", "Betreiber"),
    )

    def test_the_operator_state_shows_first_and_a_pasted_token_link_is_taken(self):
        # Lines of an earlier attempt in the node's log: a refusal, sent with the token.
        payload = os.path.join(self.work, "payload-9.0.0.0")
        e2e.make_payload(payload, "9.0.0.0", size=64 << 10)
        other_model = e2e.make_package(ARGS.vxpkg, payload, os.path.join(self.work, "p-9.0.0.0.tar.gz"), "9.0.0.0",
                                       model="ZR-9999")
        status, _ = self.node.upload(other_model, headers={"Authorization": "Bearer " + self.token})
        self.assertEqual(422, status)
        for language, phone, read_only, operator, refused in self.OPERATOR_CASES:
            with self.subTest(language, phone=phone):
                self.driver.quit()
                self.driver = browser(language)
                self.wait = WebDriverWait(self.driver, 60, poll_frequency=0.05)
                if phone:
                    self.driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", PHONE)
                self.open(self.url)
                badge = lambda: self.driver.find_element(By.ID, "operator")
                self.wait.until(lambda d: badge().is_displayed() and badge().text == read_only)
                save_shots(self.driver, ARGS.screenshots, "read-only", phone)
                # Refused for want of the token: the log's lines are not this attempt's.
                self.choose_and_start(self.package("6.4.0.0"))
                self.wait.until(lambda d: refused in self.text("message"))
                self.wait.until(lambda d: self.text("log") != "")
                self.assertEqual("earlier", self.driver.find_element(By.ID, "log-owner").get_attribute("data-owner"))
                self.assertEqual(read_only, badge().text)
                # The operator's link pasted into the open tab is taken at once.
                self.driver.execute_script("location.hash = arguments[0];", "token=" + self.token)
                self.wait.until(lambda d: d.current_url == self.url and d.get_cookie("vx_operator") is not None
                                and badge().text == operator)
                self.assertEqual(self.token, self.driver.get_cookie("vx_operator")["value"])
                self.assertNotIn(refused, self.text("message"))
                save_shots(self.driver, ARGS.screenshots, "operator", phone)

    def test_a_foreign_page_cannot_post_to_the_node(self):
        # The page of the node first, so that the browser holds the cookie a foreign post would carry.
        self.open(self.url + "#token=" + self.token)
        self.wait.until(lambda d: d.get_cookie("vx_operator") is not None)
        with ForeignSite(self.url.rstrip("/")) as foreign:
            self.driver.get(foreign)
            self.wait.until(lambda d: d.current_url.startswith(self.url))
            self.wait.until(lambda d: "reason" in d.find_element(By.TAG_NAME, "body").text)
            answer = self.driver.find_element(By.TAG_NAME, "body").text
        self.assertIn('"reason":"foreignOrigin"', answer)
        self.assertIsNone(e2e.active_slot(self.node_dir))


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--vxhost", required=True)
    parser.add_argument("--vxpkg", required=True)
    parser.add_argument("--node-template", required=True)
    parser.add_argument("--screenshots", default="")
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
