#!/usr/bin/env python3
"""The node page in headless Chromium against a real vxhost: it loads without console errors, shows
the node's identity and version, runs an upgrade through the form to 100 % and shows the new version
after the node's reset; a refused package shows the server's message; German browsers get German."""

import argparse
import os
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_support as e2e  # noqa: E402

from selenium import webdriver  # noqa: E402
from selenium.webdriver.chrome.service import Service  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402

ARGS = None


def browser(language="en-US"):
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for flag in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                 "--disable-quic", "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", "--window-size=1280,1000",
                 "--lang=" + language):
        options.add_argument(flag)
    options.add_experimental_option("prefs", {"intl.accept_languages": language})
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)


class NodePage(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="vxpage.")
        node_dir = e2e.copy_node(ARGS.node_template, os.path.join(self.work, "node"))
        self.node = e2e.Node(ARGS.vxhost, node_dir, os.path.join(self.work, "vxhost.log"))
        self.addCleanup(self.node.kill)
        self.node.start()
        self.driver = None

    def open(self, language="en-US"):
        self.driver = browser(language)
        self.addCleanup(self.driver.quit)
        self.driver.get("http://%s:%d/" % (e2e.HOST, self.node.port))
        self.wait = WebDriverWait(self.driver, 60, poll_frequency=0.1)
        self.wait.until(lambda d: self.text("summary-version") != "")

    def text(self, element_id):
        return self.driver.find_element(By.ID, element_id).text

    def console_errors(self, network=True):
        """Severe console entries; without network=True, requests refused while the node resets
        (which the page expects and handles) are left out."""
        return [entry for entry in self.driver.get_log("browser")
                if entry["level"] == "SEVERE" and (network or entry.get("source") != "network")]

    def package(self, version, **fit):
        payload = os.path.join(self.work, "payload-" + version)
        e2e.make_payload(payload, version)
        return e2e.make_package(ARGS.vxpkg, payload, os.path.join(self.work, "p-%s.tar.gz" % version), version, **fit)

    def choose_and_start(self, package):
        self.driver.find_element(By.ID, "package").send_keys(package)
        self.wait.until(lambda d: d.find_element(By.ID, "start").is_enabled())
        self.driver.find_element(By.ID, "start").click()

    def test_shows_identity_without_console_errors(self):
        self.open()
        self.assertIn("402117", self.text("summary-serial"))
        self.assertIn("6.2.14.3", self.text("summary-version"))
        identity = self.text("identity")
        # Titles and option texts come from the document's schema.
        self.assertIn("serialNumber", identity)
        self.assertIn("Ready", identity)
        self.assertIn("FullModel", self.text("extended"))
        self.assertEqual([], self.console_errors())

    def test_upgrade_through_the_form_reaches_the_new_version(self):
        package = self.package("6.3.0.1")
        self.open()
        self.choose_and_start(package)
        self.wait.until(lambda d: self.text("install-text") == "100 %")
        self.wait.until(lambda d: "6.3.0.1" in self.text("message"))
        self.assertIn("6.3.0.1", self.text("summary-version"))
        self.assertEqual("100 %", self.text("upload-text"))
        self.assertIn("uninstall", self.text("log").lower())
        # The new process reports the previous outcome on the event stream.
        self.wait.until(lambda d: "Previous upgrade was successful." in self.text("node-log"))
        if ARGS.screenshot:
            os.makedirs(os.path.dirname(ARGS.screenshot), exist_ok=True)
            self.driver.save_screenshot(ARGS.screenshot)
        self.assertEqual("6.3.0.1", e2e.running_version(self.node.node_dir))
        self.assertEqual([], self.console_errors(network=False))

    def test_refused_package_shows_the_server_message(self):
        package = self.package("9.0.0.0", model="ZR-9999")
        self.open()
        self.choose_and_start(package)
        self.wait.until(lambda d: d.find_element(By.ID, "message").get_attribute("data-kind") == "error")
        self.assertIn("incompatible with this device", self.text("message"))
        self.assertIn("6.2.14.3", self.text("summary-version"))
        self.assertIsNone(e2e.active_slot(self.node.node_dir))

    def test_german_browser_gets_german_texts(self):
        self.open("de-DE")
        self.assertEqual("Firmware-Aktualisierung", self.text("upgrade-section").splitlines()[0])
        # Option texts of the status document come translated from the server's catalogue.
        self.wait.until(lambda d: self.text("state") != "")
        self.assertEqual("Aktualisierung abgeschlossen", self.text("state"))


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--vxhost", required=True)
    parser.add_argument("--vxpkg", required=True)
    parser.add_argument("--node-template", required=True)
    parser.add_argument("--screenshot", default="")
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
