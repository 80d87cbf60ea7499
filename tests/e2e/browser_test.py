#!/usr/bin/env python3
"""The node page in headless Chromium against a real vxhost: a fresh node reads as idle with readable
labels and option texts; an upgrade through the form, and a reinstall of the same version, each end
with the node back, its wait before the reset ended by the page's own status fetches; a refusal shows
only this attempt's reason and marks older log lines; a stopped node shows a banner and a disabled
form, and the restarted node's identity is reloaded; a German browser gets German texts and reasons;
the firmware's trial shows with its countdown and starts left, is confirmed with its button, left
again with "Go back to V", and a failing health check shows as a rollback with its reason, each
state checked against what the node itself says; a downgrade and a package the node would refuse
(another controller, another firmware tag, or one that names nothing) are asked about first, and
cancelled, upload nothing. With --screenshots DIR the page is saved in each of its states."""

import argparse
import io
import json
import os
import re
import shutil
import sys
import tarfile
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_support as e2e  # noqa: E402

from selenium import webdriver  # noqa: E402
from selenium.webdriver.chrome.service import Service  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.common.exceptions import TimeoutException  # noqa: E402
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402

ARGS = None
# A phone's screen, as the page's tests emulate it.
PHONE = {"width": 390, "height": 844, "deviceScaleFactor": 1, "mobile": True}
# Run ahead of the page's own script: while window.vxHold is true, the page's upload is held (its
# send kept in window.vxHeld) until the test lets it go.
HOLD_UPLOADS = ("window.vxHeld = []; window.vxHold = false;"
                "const send = XMLHttpRequest.prototype.send;"
                "XMLHttpRequest.prototype.send = function (body) {"
                " if (!window.vxHold) { return send.call(this, body); }"
                " window.vxHeld.push(() => send.call(this, body)); };")

# Run ahead of the page's own script: once the page shows the state window.vxFreezeAt, every request
# it makes and every event it is sent are held (kept in window.vxFrozen) until the test lets them
# go, so that the page stays in that state while the test looks at it, whatever the node does.
FREEZE_AT = ("{ window.vxFrozen = []; window.vxFreeze = false; window.vxFreezeAt = '';"
             "const realFetch = window.fetch.bind(window);"
             "const later = (settle) => window.vxFreeze ? new Promise((go) => window.vxFrozen.push(go)).then(settle)"
             " : settle();"
             "const send = (args) => realFetch(...args).then((reply) => later(() => reply),"
             " (error) => later(() => { throw error; }));"
             "window.fetch = (...args) => later(() => send(args));"
             "const listen = EventSource.prototype.addEventListener;"
             "EventSource.prototype.addEventListener = function (type, listener, options) {"
             " return listen.call(this, type, (event) => window.vxFreeze ? window.vxFrozen.push(() => listener(event))"
             "  : listener(event), options); };"
             "document.addEventListener('DOMContentLoaded', () => {"
             " const state = document.getElementById('state');"
             " new MutationObserver(() => { if (window.vxFreezeAt && state.dataset.state === window.vxFreezeAt) {"
             "  window.vxFreeze = true; window.vxFreezeAt = ''; } }).observe(state, {attributes: true}); }); }")


def save_shots(driver, folder, name, phone=False):
    """Saves the page as it is at desktop and at phone width into folder (none: nothing), as
    node-page-LANG-WIDTH-NAME.png, and leaves the page at the width it had (phone or not)."""
    if not folder:
        return
    os.makedirs(folder, exist_ok=True)
    lang = driver.execute_script("return document.documentElement.lang;")
    for width in ("desktop", "phone"):
        if width == "phone":
            driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", PHONE)
            driver.execute_script("document.getElementById('upgrade-section').scrollIntoView();")
        else:
            driver.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})
            driver.execute_script("window.scrollTo(0, 0);")
        driver.save_screenshot(os.path.join(folder, "node-page-%s-%s-%s.png" % (lang, width, name)))
    if phone:
        driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", PHONE)
    else:
        driver.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})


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


def start_with_package(driver, wait, package, answer="confirm"):
    """Chooses the package on the page, presses Start and answers the page's question about it
    ("confirm", "cancel", or None to leave it open)."""
    driver.find_element(By.ID, "package").send_keys(package)
    wait.until(lambda d: d.find_element(By.ID, "start").is_enabled())
    driver.find_element(By.ID, "start").click()
    wait.until(lambda d: d.find_element(By.ID, "ask").get_attribute("open") is not None)
    if answer:
        driver.find_element(By.ID, "ask-" + answer).click()


class PageWait(WebDriverWait):
    """A wait whose timeout tells what the page and the node were doing: the page's state, message,
    install bar and log, its console, and the end of vxhost's log."""

    def __init__(self, test, timeout):
        super().__init__(test.driver, timeout, poll_frequency=0.05)
        self.test = test

    def until(self, method, message=""):
        try:
            return super().until(method, message)
        except TimeoutException:
            raise AssertionError("the page did not get there within %.0f s\n%s" % (self._timeout, self.test.describe()))


class PageTest(unittest.TestCase):
    """A vxhost over a copy of the example node (with settings), and the page in Chromium."""

    settings = {}

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="vxpage.")
        self.addCleanup(shutil.rmtree, self.work, True)
        node_dir = e2e.copy_node(ARGS.node_template, os.path.join(self.work, "node"), **self.settings)
        self.node = e2e.Node(ARGS.vxhost, node_dir, os.path.join(self.work, "vxhost.log"))
        self.addCleanup(self.node.kill)
        self.node.start()
        self.driver = None

    def open(self, language="en-US", before=None):
        """Opens the page; before is a script that runs in it ahead of the page's own."""
        self.driver = browser(language)
        self.addCleanup(self.driver.quit)
        if before:
            self.driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": before})
        self.driver.get("http://%s:%d/" % (e2e.HOST, self.node.port))
        self.wait = PageWait(self, 60)
        self.wait.until(lambda d: self.text("summary-version") != "" and self.phase() != "")
        # The page's states as it shows them, kept by the page itself: a state that passes faster
        # than this test polls (a restart on a busy machine) is still seen.
        self.driver.execute_script(
            "window.vxSeen = [];"
            "const state = document.getElementById('state');"
            "const fields = document.getElementById('upgrade-fields');"
            "const note = () => window.vxSeen.push([state.dataset.state, fields.disabled]);"
            "note();"
            "new MutationObserver(note).observe(state, {attributes: true, attributeFilter: ['data-state']});"
            "new MutationObserver(note).observe(fields, {attributes: true, attributeFilter: ['disabled']});")

    def seen(self, since=0):
        """The page's (state, form disabled) after each change since the open, from index since."""
        return [tuple(entry) for entry in self.driver.execute_script("return window.vxSeen;")[since:]]

    def describe(self):
        """What the page shows and what the node said, for a failure's message."""
        try:
            shown = self.driver.execute_script(
                "const t = (id) => { const e = document.getElementById(id); return e ? e.textContent : null; };"
                "return {phase: document.getElementById('state').dataset.state, state: t('state'),"
                " message: t('message'), detail: t('detail'), upload: t('upload-text'), install: t('install-text'),"
                " log: t('log'), nodeLog: t('node-log')};")
            console = [entry["message"] for entry in self.driver.get_log("browser")]
        except Exception as error:  # the browser itself may be what failed
            shown, console = "(page not readable: %s)" % error, []
        return "page: %r\nconsole: %r\nvxhost log (end):\n%s" % (shown, console[-20:], self.node.log_text()[-6000:])

    def text(self, element_id):
        return self.driver.find_element(By.ID, element_id).text

    def phase(self):
        return self.driver.find_element(By.ID, "state").get_attribute("data-state")

    phone = False

    def shot(self, name):
        """Saves the page as it is at desktop and at phone width, as node-page-LANG-WIDTH-NAME.png."""
        save_shots(self.driver, ARGS.screenshots, name, self.phone)

    def console_errors(self, network=True):
        """Severe console entries; without network=True, requests refused while the node is away
        (which the page expects and handles) are left out."""
        return [entry for entry in self.driver.get_log("browser")
                if entry["level"] == "SEVERE" and (network or entry.get("source") != "network")]

    def package(self, version, size=64 * 1024, health=None, **fit):
        payload = os.path.join(self.work, "payload-" + version)
        e2e.make_payload(payload, version, size=size, health=health)
        name = "p-%s.tar.gz" % "-".join([version] + ["%s=%s" % item for item in sorted(fit.items())])
        return e2e.make_package(ARGS.vxpkg, payload, os.path.join(self.work, name), version, **fit)

    def package_naming_nothing(self, version):
        """A package whose appinfo names no model, model number, controller or firmware tag: vxpkg
        makes none such, so its appinfo member is written anew."""
        made = self.package(version)
        out = os.path.join(self.work, "p-%s-nothing.tar.gz" % version)
        appinfo = ('<?xml version="1.0"?>\n<AppInfo>\n  <ProductionVersion>%s</ProductionVersion>\n</AppInfo>\n'
                   % version).encode()
        with tarfile.open(made) as source, tarfile.open(out, "w:gz") as copy:
            for member in source.getmembers():
                data = source.extractfile(member) if member.isfile() else None
                if member.name.endswith("-appinfo.xml"):
                    member.size, data = len(appinfo), io.BytesIO(appinfo)
                copy.addfile(member, data)
        return out

    def choose_and_start(self, package, answer="confirm"):
        """Chooses the package, presses Start and answers the page's question about it."""
        start_with_package(self.driver, self.wait, package, answer)

    def see_restart(self, since, shot=False):
        """Waits until the page has shown the restart (since index since of what it has shown) and
        checks that its form was disabled whenever it showed it."""
        waiting = ("restarting", "lostSight", "rollingBack")
        self.wait.until(lambda d: any(phase in waiting for phase, _ in self.seen(since)))
        shown = self.seen(since)
        self.assertTrue(all(disabled for phase, disabled in shown if phase in waiting),
                        "the form is usable while the node restarts: %r" % shown)
        if shot and self.phase() in waiting:
            self.shot("restarting")

    def broken_values(self):
        """Values of one word (serial number, address, versions) that do not stay on one line; a
        line may end at a space or a hyphen."""
        return self.driver.execute_script(
            "return Array.from(document.querySelectorAll('#identity dd, #extended dd'))"
            ".filter((dd) => dd.textContent && !/[\\s-]/.test(dd.textContent.trim()))"
            ".filter((dd) => { const r = document.createRange(); r.selectNodeContents(dd);"
            " return r.getClientRects().length > 1; }).map((dd) => dd.textContent);")

    def overflowing_values(self):
        """Values of the identity cards with a line that runs out of their card's content box."""
        return self.driver.execute_script(
            "return Array.from(document.querySelectorAll('#identity dd, #extended dd')).filter((dd) => {"
            " const card = dd.closest('section'); const style = getComputedStyle(card);"
            " const right = card.getBoundingClientRect().right - parseFloat(style.paddingRight)"
            "  - parseFloat(style.borderRightWidth);"
            " const r = document.createRange(); r.selectNodeContents(dd);"
            " return Array.from(r.getClientRects()).some((line) => line.right > right + 0.5);"
            "}).map((dd) => dd.textContent);")

    def form_disabled(self):
        """True when neither a package can be chosen nor the start button pressed."""
        return self.driver.execute_script(
            "return document.getElementById('upgrade-fields').disabled && "
            "document.getElementById('package').matches(':disabled') && "
            "document.getElementById('start').matches(':disabled');")



class NodePage(PageTest):
    def test_fresh_node_reads_idle_with_readable_identity(self):
        self.open()
        self.assertEqual("idle", self.phase())
        self.assertNotIn("completed", self.text("state").lower())
        self.assertIn("402117", self.text("summary-serial"))
        self.assertIn("6.2.14.3", self.text("summary-version"))
        identity = self.text("identity")
        # The page's own labels; option texts, the page's own for a family the schema has no option for.
        for label in ("Serial number", "API port", "Time counter", "Product family", "Run state"):
            self.assertIn(label, identity)
        for raw in ("protocolVersion", "apiPort", "timeCounter"):
            self.assertNotIn(raw, identity)
        self.assertIn("Krona vision accelerator", identity)
        self.assertIn("Ready", identity)
        # No value is broken inside a word.
        for dd in self.driver.find_elements(By.CSS_SELECTOR, "#identity dd"):
            self.assertNotEqual("break-all", dd.value_of_css_property("word-break"))
        self.assertIn("Full model name", self.text("extended"))
        self.assertNotIn("FullModel", self.text("extended"))
        self.wait.until(lambda d: "Previous upgrade: none recorded" in self.text("node-log"))
        self.shot("idle")
        self.assertEqual([], self.console_errors())

    def test_upgrade_and_same_version_reinstall_each_end_with_the_node_back(self):
        # Large enough that the page sees the installation run.
        package = self.package("6.3.0.1", size=8 << 20)
        self.open()
        self.choose_and_start(package)
        self.wait.until(lambda d: any(phase in ("running", "restarting") for phase, _ in self.seen()))
        if self.phase() == "running":
            self.shot("running")
        self.see_restart(0, shot=True)
        self.wait.until(lambda d: "is back" in self.text("message"))
        self.assertIn("6.3.0.1", self.text("message"))
        self.assertIn("6.3.0.1", self.text("summary-version"))
        self.assertEqual("100 %", self.text("upload-text"))
        self.assertIn("uninstall", self.text("log").lower())
        # The new process reports the previous outcome as a value on the event stream.
        self.wait.until(lambda d: d.find_elements(By.CSS_SELECTOR, '#node-log li[data-outcome="succeeded"]'))
        self.shot("back")
        self.assertEqual("6.3.0.1", e2e.running_version(self.node.node_dir))

        # The same file again, once 6.3.0.1 has left its trial (no upgrade starts over a trial): the
        # version does not change, the restart is still recognised.
        deadline = time.monotonic() + 60
        while self.node.document("upgradeStatus")["value"]["trial"]["state"] == "onTrial":
            self.assertLess(time.monotonic(), deadline, "the trial of 6.3.0.1 never ended")
            time.sleep(0.1)
        since = len(self.seen())
        self.choose_and_start(package)
        self.see_restart(since)
        self.wait.until(lambda d: "is back" in self.text("message") and self.phase() != "restarting")
        self.assertIn("6.3.0.1", self.text("message"))
        # On trial the form waits; without a health check the node confirms after serving a while.
        self.wait.until(lambda d: self.driver.find_element(By.ID, "trial-section").get_attribute("data-state")
                        == "confirmed")
        self.assertEqual("confirmed", e2e.trial(self.node)["state"])
        self.assertFalse(self.form_disabled())
        # Both resets were let go by the page's fetches, not by vxhost's 30 s fallback.
        self.assertEqual(["fetch", "fetch"], self.node.reset_waits())
        self.assertEqual([], self.console_errors(network=False))

    def test_refusal_shows_only_this_attempts_reason(self):
        self.open()
        self.choose_and_start(self.package("9.0.0.0", model="ZR-9999"))
        self.wait.until(lambda d: self.text("detail") != "")
        self.assertEqual("The node refused the package.", self.text("message"))
        self.assertIn("ZR-9999", self.text("detail"))
        self.assertEqual("refused", self.phase())
        self.shot("refused")
        self.choose_and_start(self.package("9.0.0.1", tag="7"))
        self.wait.until(lambda d: "firmware tag" in self.text("detail"))
        self.assertNotIn("ZR-9999", self.text("detail"))
        self.assertNotIn("Upgrade failed to start: Upgrade failed to start", self.text("detail"))
        # The log holds this attempt's lines only, and says so.
        self.wait.until(lambda d: "firmware tag" in self.text("log"))
        self.assertNotIn("ZR-9999", self.text("log"))
        self.assertEqual("current", self.driver.find_element(By.ID, "log-owner").get_attribute("data-owner"))
        self.assertIsNone(e2e.active_slot(self.node.node_dir))

    def test_stopped_node_shows_a_banner_and_the_restarted_node_is_reloaded(self):
        self.open()
        self.assertFalse(self.driver.find_element(By.ID, "banner").is_displayed())
        self.assertEqual(0, self.node.stop())
        self.wait.until(lambda d: d.find_element(By.ID, "banner").is_displayed())
        self.assertEqual("unreachable", self.phase())
        self.driver.find_element(By.ID, "package").send_keys(self.package("6.3.0.2"))
        self.assertTrue(self.form_disabled())
        self.shot("unreachable")
        # The same node comes back as another host version: the page shows the new identity.
        self.node.extra_args = ["--version", "9.8.7.6"]
        self.node.start(port=self.node.port)
        self.wait.until(lambda d: not d.find_element(By.ID, "banner").is_displayed())
        self.wait.until(lambda d: "9.8.7.6" in self.text("identity"))
        self.assertEqual("idle", self.phase())
        self.assertTrue(self.driver.find_element(By.ID, "start").is_enabled())

    def test_german_page_with_german_reasons(self):
        self.open("de-DE")
        self.assertEqual("Firmware-Aktualisierung", self.text("upgrade-section").splitlines()[0])
        self.assertEqual("Seit dem Start des Knotens lief keine Aktualisierung", self.text("state"))
        self.assertIn("Seriennummer", self.text("identity"))
        # The long word has soft hyphens where it may be hyphenated; it stays inside its card.
        self.assertIn("Krona-Bildverarbeitungsbeschleuniger", self.text("identity").replace("\u00ad", ""))
        self.assertEqual([], self.overflowing_values())
        self.choose_and_start(self.package("9.0.0.0", model="ZR-9999"))
        self.wait.until(lambda d: self.text("detail") != "")
        self.assertEqual("Der Knoten hat das Paket abgelehnt.", self.text("message"))
        # The node's message and the reason in it, both from the server's German catalogue.
        self.assertIn("nicht kompatibel", self.text("detail"))
        self.assertIn("das Paket passt zu den Modellen", self.text("detail"))
        # A node that is gone, said in German.
        self.assertEqual(0, self.node.stop())
        self.wait.until(lambda d: d.find_element(By.ID, "banner").is_displayed())
        self.assertEqual("unreachable", self.phase())
        self.assertTrue(self.text("banner").startswith("Der Knoten ist nicht erreichbar."), self.text("banner"))
        self.assertEqual("Knoten nicht erreichbar", self.text("state"))
        self.shot("unreachable")

    def test_another_clients_upload_shows_and_holds_the_form(self):
        """An upload by another client (vxctl here) shows on an open page, which takes no package
        meanwhile and never claims the upload as its own."""
        self.open()
        first, rest = 1 << 20, 3 << 20
        head = e2e.form_head("p.tar.gz")
        upload = e2e.PartialUpload(self.node, len(head) + first + rest + len(e2e.FORM_TAIL), client="vxctl")
        self.addCleanup(upload.close)
        # Half of it, then the page must show it before the rest is sent.
        upload.send(head + b"\x1f\x8b\x08" + bytes(first - 3))
        self.wait.until(lambda d: self.phase() == "remoteUpload")
        self.assertIn("vxctl", self.text("state"))
        self.assertTrue(self.driver.execute_script("return document.getElementById('upgrade-fields').disabled;"))
        self.shot("remote-upload")
        # The same in German, by the page's language switch.
        self.driver.execute_script(
            "const s = document.getElementById('language'); s.value = 'de';"
            "s.dispatchEvent(new Event('change'));")
        self.wait.until(lambda d: d.execute_script("return document.documentElement.lang;") == "de"
                        and self.phase() == "remoteUpload" and "lädt" in self.text("state"))
        self.assertIn("vxctl", self.text("state"))
        self.shot("remote-upload")
        # Zeros after a gzip magic are no package: refused once whole, and the upload is over.
        upload.send(bytes(rest) + e2e.FORM_TAIL)
        self.assertEqual(400, upload.answer()[0])
        self.wait.until(lambda d: self.phase() != "remoteUpload")
        self.assertFalse(self.driver.execute_script("return document.getElementById('upgrade-fields').disabled;"))
        self.assertNotEqual("100 %", self.text("upload-text"))

    def test_a_file_that_is_no_archive_shows_the_nodes_reason(self):
        # Large enough that the node answers while most of it is unsent (the browser may then see a
        # reset connection rather than the answer).
        notes = os.path.join(self.work, "notes.txt")
        with open(notes, "w") as f:
            f.write("These are notes, not a package.\n" * (64 * 1024))
        for language, refused, reason in (("en-US", "The node refused the package.", "not an upgrade package"),
                                          ("de-DE", "Der Knoten hat das Paket abgelehnt.", "kein Aktualisierungspaket")):
            with self.subTest(language):
                self.open(language)
                self.choose_and_start(notes)
                self.wait.until(lambda d: self.text("detail") != "")
                self.assertEqual(refused, self.text("message"))
                self.assertIn(reason, self.text("detail"))
                self.assertEqual("refused", self.phase())
                self.assertIsNone(e2e.active_slot(self.node.node_dir))

    def refuse_notes(self, notes):
        """Starts the upload of a file that is no package and waits for the node's reason."""
        self.choose_and_start(notes)
        self.wait.until(lambda d: self.text("detail") != "")
        return self.text("message"), self.text("detail")

    def test_one_language_per_page_and_the_switch(self):
        # 1.5 MiB: its size has a decimal. The node refuses it as no package, with its own reason.
        notes = os.path.join(self.work, "notes.txt")
        with open(notes, "wb") as f:
            f.write(b"n" * (3 << 19))
        cases = (
            # browser languages, page language, heading, size, the node's reason, an extended label
            ("fr-FR,fr", "en", "Firmware upgrade", "1.5 MiB", "not an upgrade package", "Compatible firmware tag"),
            ("fr-FR,fr,de", "de", "Firmware-Aktualisierung", "1,5 MiB", "kein Aktualisierungspaket",
             "Kompatible Firmware-Kennung"),
        )
        for languages, lang, heading, size, reason, label in cases:
            with self.subTest(languages):
                self.open(languages)
                self.assertEqual(lang, self.driver.execute_script("return document.documentElement.lang;"))
                self.assertEqual(heading, self.text("upgrade-section").splitlines()[0])
                self.assertIn(label, self.text("extended"))
                self.assertNotIn("CompatibleFirmwareTag", self.text("extended"))
                self.assertEqual([], self.broken_values())
                self.assertEqual([], self.overflowing_values())
                self.shot("idle")
                self.driver.find_element(By.ID, "package").send_keys(notes)
                self.assertIn(size, self.text("file-name"))
                self.assertIn(reason, self.refuse_notes(notes)[1])
        # The switch, on the German page of the last case: the page and the node's texts are
        # English, and stay so when the page is opened again.
        self.driver.execute_script(
            "const s = document.getElementById('language'); s.value = 'en';"
            "s.dispatchEvent(new Event('change'));")
        for _ in range(2):
            self.wait.until(lambda d: d.execute_script("return document.documentElement.lang;") == "en"
                            and self.text("summary-version") != "")
            self.assertEqual("Firmware upgrade", self.text("upgrade-section").splitlines()[0])
            message, detail = self.refuse_notes(notes)
            self.assertEqual("The node refused the package.", message)
            self.assertIn("not an upgrade package", detail)
            self.driver.refresh()

    def test_leaving_during_an_upload_is_asked_first(self):
        # The page's upload is held until the test lets it go, so that it is under way while the
        # browser asks the page whether it may be left. (WebDriver accepts a real leave prompt by
        # itself, so the test sends the event the browser sends before it unloads a page.)
        self.open(before=HOLD_UPLOADS)
        self.driver.execute_script("window.vxHold = true;")
        asks = lambda: self.driver.execute_script(
            "const event = new Event('beforeunload', {cancelable: true});"
            "window.dispatchEvent(event); return event.defaultPrevented;")
        self.assertFalse(asks())
        self.choose_and_start(self.package("6.3.0.6"))
        self.wait.until(lambda d: self.phase() == "uploading"
                        and d.execute_script("return window.vxHeld.length;") == 1)
        self.assertTrue(asks())
        self.driver.execute_script("window.vxHold = false; window.vxHeld.forEach((go) => go());")
        self.wait.until(lambda d: "is back" in self.text("message") and "6.3.0.6" in self.text("summary-version"))
        self.assertFalse(asks())

    def test_the_page_offers_the_languages_the_node_has(self):
        def told():
            conn = self.node.connection()
            try:
                conn.request("GET", "/languages.json")
                return json.loads(conn.getresponse().read())
            finally:
                conn.close()
        self.assertEqual({"languages": ["en", "de"]}, told())
        # The same node without its German catalogue: a German browser gets the page in English,
        # with no language to switch to.
        self.assertEqual(0, self.node.stop())
        english_only = os.path.join(self.work, "catalogues")
        os.makedirs(english_only)
        self.node.env = dict(os.environ, VX_CATALOGUE_DIR=english_only)
        self.node.start()
        self.assertEqual({"languages": ["en"]}, told())
        self.open("de-DE")
        self.assertEqual("en", self.driver.execute_script("return document.documentElement.lang;"))
        self.assertEqual("Firmware upgrade", self.text("upgrade-section").splitlines()[0])
        self.assertFalse(self.driver.find_element(By.ID, "language").is_displayed())

    def test_a_downgrade_is_asked_for_and_cancel_uploads_nothing(self):
        package = self.package("2.0.0.0")
        for language, warning in (("de-DE", "Dies ist ein Downgrade: 6.2.14.3 → 2.0.0.0."),
                                  ("en-US", "This is a downgrade: 6.2.14.3 → 2.0.0.0.")):
            self.open(language)
            self.choose_and_start(package, answer="")
            self.assertIn("2.0.0.0", self.text("ask-facts"))
            self.assertIn(warning, self.text("ask-warnings"))
            self.shot("ask-downgrade")
        self.driver.find_element(By.ID, "ask-cancel").click()
        self.wait.until(lambda d: d.find_element(By.ID, "ask").get_attribute("open") is None)
        # Nothing was sent: the page never left idle, the node saw no upload.
        self.assertEqual(["idle"], sorted({phase for phase, _ in self.seen()}))
        status = self.node.document("upgradeStatus")["value"]
        self.assertEqual(("none", 0, 0), (status["upload"]["state"], status["state"], status["percentComplete"]))
        # Confirmed, it installs; the file is no longer chosen afterwards.
        self.driver.find_element(By.ID, "start").click()
        self.wait.until(lambda d: d.find_element(By.ID, "ask").get_attribute("open") is not None)
        self.driver.find_element(By.ID, "ask-confirm").click()
        self.wait.until(lambda d: "is back" in self.text("message") and "2.0.0.0" in self.text("summary-version"))
        self.assertEqual("", self.driver.find_element(By.ID, "package").get_attribute("value"))
        self.assertFalse(self.driver.find_element(By.ID, "start").is_enabled())
        self.assertEqual("2.0.0.0", e2e.running_version(self.node.node_dir))


    def test_a_package_for_another_node_is_asked_for_and_cancel_uploads_nothing(self):
        # The node: model "ZR-4000", controller "Krona VuziPlus", firmware tag "1". vxpkg's packages
        # name the model "ZR-4000", the controller by its code "13" (which only the node can judge)
        # and the tag "1", unless told otherwise.
        refuses = " The node will refuse it unless “Skip validation” is checked."
        unsigned = "The package is not signed."
        named = lambda controller="13", tag="1": {"models": "ZR-4000", "controllers": controller, "tag": tag}
        other_controller = self.package("6.4.0.2", controller="Krona Other")
        other_tag = self.package("6.4.0.1", tag="2")
        cases = (
            # browser language, package, "Skip validation" checked, the warnings in order, what the
            # facts show of the package's fit, screenshot
            ("en-US", other_controller, False,
             ["The package is made for controllers Krona Other, not for this node's controller (Krona VuziPlus)."
              + refuses, unsigned], named(controller="Krona Other"), "ask-controller"),
            ("en-US", other_tag, False,
             ["The package needs firmware tag 2; this node has 1." + refuses, unsigned], named(tag="2"), None),
            ("en-US", other_tag, True,
             ["The package needs firmware tag 2; this node has 1.", unsigned,
              "Validation is skipped: the node installs the package even if it does not fit."], named(tag="2"), None),
            ("en-US", self.package_naming_nothing("6.4.0.3"), False,
             ["The package names no model, model number, controller or firmware tag." + refuses, unsigned], {}, None),
            # The node's own controller, named by its text, fits.
            ("en-US", self.package("6.4.0.4", controller="Krona VuziPlus"), False, [unsigned],
             named(controller="Krona VuziPlus"), None),
            ("de-DE", other_controller, False,
             ["Das Paket ist für die Steuerungen Krona Other gemacht, nicht für die Steuerung dieses "
              "Knotens (Krona VuziPlus). Der Knoten lehnt es ab, wenn „Prüfung überspringen“ "
              "nicht aktiviert ist.", "Das Paket ist nicht signiert."], named(controller="Krona Other"),
             "ask-controller"),
        )
        language = None
        for case in cases:
            with self.subTest(case[0], package=os.path.basename(case[1]), skip=case[2]):
                if case[0] != language:
                    language = case[0]
                    self.open(language)
                self.ask_and_cancel(*case[1:])
        # Nothing was sent: the page never left idle, the node saw no upload.
        self.assertEqual(["idle"], sorted({phase for phase, _ in self.seen()}))
        status = self.node.document("upgradeStatus")["value"]
        self.assertEqual(("none", 0, 0), (status["upload"]["state"], status["state"], status["percentComplete"]))

    def ask_and_cancel(self, package, skip, warnings, fit, shot):
        """Starts the package with "Skip validation" as skip, checks the page's question about it
        (its warnings, and its facts' models, controllers and tag) and cancels it."""
        skip_box = self.driver.find_element(By.ID, "skip-validation")
        if skip_box.is_selected() != skip:
            skip_box.click()
        self.choose_and_start(package, answer="")
        try:
            self.assertEqual(warnings,
                             [li.text for li in self.driver.find_elements(By.CSS_SELECTOR, "#ask-warnings li")])
            facts = {dd.get_attribute("data-id"): dd.text
                     for dd in self.driver.find_elements(By.CSS_SELECTOR, "#ask-facts dd")}
            self.assertEqual(fit, {key: facts[key] for key in ("models", "controllers", "tag") if key in facts})
            if shot:
                self.shot(shot)
        finally:
            self.driver.find_element(By.ID, "ask-cancel").click()
            self.wait.until(lambda d: d.find_element(By.ID, "ask").get_attribute("open") is None)


class PhonePageTest(PageTest):
    """The page at a phone's width, as a screen reader hears it."""

    phone = True

    def open_phone(self, language):
        self.open(language, before=HOLD_UPLOADS + FREEZE_AT)
        self.driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", PHONE)
        # Every text the live region is given, in order.
        self.driver.execute_script(
            "window.vxLive = [];"
            "const live = document.getElementById('live');"
            "new MutationObserver(() => window.vxLive.push(live.textContent))"
            ".observe(live, {childList: true, characterData: true, subtree: true});")

    def spoken(self):
        return self.driver.execute_script("return window.vxLive;")

    def test_phone_width_upgrade_with_the_live_region(self):
        cases = (
            # language, the refusal's line, the bars' names, the end's line
            ("en-US", "refused", "Upload|Installation", "is back"),
            ("de-DE", "abgelehnt", "Hochladen|Installation", "wieder da"),
        )
        for language, refused, bars, back in cases:
            with self.subTest(language):
                self.phone_upgrade(language, refused, bars, back)

    def phone_upgrade(self, language, refused, bars, back):
        self.node.kill()
        shutil.rmtree(self.node.node_dir)
        e2e.copy_node(ARGS.node_template, self.node.node_dir)
        self.node.start()
        self.open_phone(language)
        top = "return document.getElementById(arguments[0]).getBoundingClientRect().top;"
        self.assertLess(self.driver.execute_script(top, "upgrade-section"),
                        self.driver.execute_script(top, "identity-section"))
        self.assertEqual([], self.broken_values())
        # A file dropped outside the zone is taken, not opened in place of the page.
        taken = self.driver.execute_script(
            "const dt = new DataTransfer(); dt.items.add(new File(['x'], 'dropped.tar'));"
            "const event = new DragEvent('drop', {dataTransfer: dt, bubbles: true, cancelable: true});"
            "document.querySelector('h1').dispatchEvent(event); return event.defaultPrevented;")
        self.assertTrue(taken)
        self.assertIn("dropped.tar", self.text("file-name"))

        self.choose_and_start(self.package("9.0.0.0", model="ZR-9999"))
        self.wait.until(lambda d: self.text("detail") != "")
        self.assertTrue(any(refused in text and "ZR-9999" in text for text in self.spoken()), self.spoken())
        self.shot("refused")

        since, heard = len(self.seen()), len(self.spoken())
        self.choose_and_start(self.package("6.3.0.1", size=8 << 20), answer="")
        self.shot("ask")
        # The upload is held once started, so that the page is seen uploading whatever the
        # machine's speed, then let go.
        self.driver.execute_script("window.vxHold = true;")
        self.driver.find_element(By.ID, "ask-confirm").click()
        self.wait.until(lambda d: self.phase() == "uploading" and d.execute_script("return window.vxHeld.length;") == 1)
        inside = self.driver.execute_script(
            "const r = document.getElementById('upload-bar').getBoundingClientRect();"
            "return r.top >= 0 && r.bottom <= window.innerHeight;")
        self.assertTrue(inside, "the progress is not in view after Start")
        self.shot("uploading")
        # The page is held in the installation's state once it shows it, for its screenshot, and let
        # go. An answer the page was already reading when it was held may still move it on (the
        # install of a small package is short): then there is no screenshot, and the test goes on.
        self.driver.execute_script("window.vxFreezeAt = 'running';"
                                   "window.vxHold = false; window.vxHeld.forEach((go) => go());")
        self.wait.until(lambda d: d.execute_script("return window.vxFreeze;") or back in self.text("message"))
        if self.phase() == "running":
            self.shot("running")
        self.driver.execute_script("window.vxFreeze = false; window.vxFreezeAt = '';"
                                   "window.vxFrozen.splice(0).forEach((go) => go());")
        self.wait.until(lambda d: back in self.text("message"))
        spoken = self.spoken()[heard:]
        steps = []
        for text in spoken:
            found = re.search(r"(%s) (\d+) %%" % bars, text)
            step = found.groups() if found else None
            if step and (not steps or steps[-1] != step):
                steps.append(step)
        self.assertTrue(steps, spoken)
        self.assertTrue(all(int(percent) % 10 == 0 for _, percent in steps), steps)
        self.assertEqual(len(steps), len(set(steps)), steps)
        # The restart's counter is shown, not read out (whichever waiting line the page showed: the
        # install's end seen, or the node found restarted after the page was held).
        self.assertFalse([text for text in spoken if re.search(r"… \d", text)])
        self.assertEqual("message", self.driver.execute_script("return document.activeElement.id;"))
        # The install's bar is full once the node is back, however little of it the page saw.
        self.assertEqual("100 %", self.text("install-text"))
        self.shot("back")


class LostSightPageTest(PageTest):
    """A tab that cannot read the node's status during its own attempt, and another that can."""

    settings = {"ConfirmAfter": 1}

    def use(self, tab):
        self.driver = tab
        self.wait = PageWait(self, 60)

    def poll_until_back(self, version):
        """Reads the status as a monitor would (its read of the final status lets the node reset)
        until the restarted node reports the attempt that brought it to version."""
        def back():
            status = self.node.document("upgradeStatus")["value"]
            previous = status.get("previousUpgrade") or {}
            return (status["state"], status["percentComplete"], previous.get("outcome"),
                    previous.get("upgradeVersion")) == (0, 0, "succeeded", version)
        e2e.wait_for("node back on " + version, back, timeout=120)

    def test_a_tab_blind_to_its_attempt_learns_the_outcome_from_the_restarted_node(self):
        self.open()
        tab_a = self.driver
        self.open()
        tab_b = self.driver
        tab_a.execute_cdp_cmd("Network.enable", {})
        for version in ("6.3.0.1", "6.3.0.2", "6.3.0.3"):
            with self.subTest(version):
                package = self.package(version)
                self.use(tab_a)
                tab_a.execute_cdp_cmd("Network.setBlockedURLs", {"urls": ["*/upgradeStatus*", "*/events*"]})
                since = len(self.seen())
                tab_a.execute_script(
                    "window.vxMessages = [];"
                    "const m = document.getElementById('message');"
                    "new MutationObserver(() => window.vxMessages.push(m.textContent))"
                    ".observe(m, {childList: true, characterData: true, subtree: true});")
                self.choose_and_start(package)
                self.poll_until_back(version)
                tab_a.execute_cdp_cmd("Network.setBlockedURLs", {"urls": []})
                self.use(tab_a)
                self.wait.until(lambda d: self.phase() == "back" and version in self.text("state"))
                self.assertEqual("Upgrade installed: the node is back on firmware " + version, self.text("state"))
                self.assertNotIn("failed", self.text("message").lower())
                # Tab B may have seen the attempt, or (on a busy machine) only the restarted node with
                # its firmware already confirmed: either way it shows the new firmware, and no failure.
                self.use(tab_b)
                self.wait.until(lambda d: self.phase() in ("back", "confirmed") and version in self.text("summary-version"))
                self.assertNotIn("failed", self.text("message").lower())
                # Tab A never took what it could not see for a failure, nor for a node at rest.
                self.use(tab_a)
                self.assertEqual("100 %", self.text("upload-text"))
                shown = [phase for phase, _ in self.seen(since)]
                shown = shown[shown.index("uploading"):]
                self.assertFalse(set(shown) & {"idle", "failed", "unreachable"}, shown)
                messages = tab_a.execute_script("return window.vxMessages;")
                self.assertFalse([m for m in messages if "failed" in m.lower()], messages)
                self.assertEqual(version, e2e.running_version(self.node.node_dir))


class TrialPageTest(PageTest):

    def trial_shown(self):
        """What the trial section shows: its state, the state line, and which buttons are there."""
        return self.driver.execute_script(
            "const s = document.getElementById('trial-section');"
            "const shown = (id) => !document.getElementById(id).hidden;"
            "return {hidden: s.hidden, state: s.dataset.state,"
            " text: document.getElementById('trial-state').textContent,"
            " reason: document.getElementById('trial-reason').textContent,"
            " starts: document.getElementById('trial-starts').textContent,"
            " time: document.getElementById('trial-time').textContent,"
            " confirm: shown('trial-confirm'), rollback: shown('trial-rollback'),"
            " goBack: shown('trial-go-back') ? document.getElementById('trial-go-back').textContent : ''};")

    def wait_trial(self, state, version):
        self.wait.until(lambda d: self.trial_shown()["state"] == state and version in self.trial_shown()["text"]
                        and self.phase() not in ("restarting", "rollingBack", "lostSight"))
        return self.trial_shown()


class ManualTrialOnPage(TrialPageTest):
    """A node whose firmware on trial a client confirms."""

    settings = {"TrialConfirmation": "manual"}

    def test_german_confirmation(self):
        self.open("de-DE")
        self.choose_and_start(self.package("6.3.0.7"))
        self.see_restart(0, shot=True)
        shown = self.wait_trial("onTrial", "6.3.0.7")
        self.assertEqual("Firmware 6.3.0.7 wird erprobt", shown["text"])
        self.assertEqual("Bestätigen", self.text("trial-confirm"))
        self.shot("trial")
        self.driver.find_element(By.ID, "trial-confirm").click()
        shown = self.wait_trial("confirmed", "6.3.0.7")
        self.assertEqual("Firmware 6.3.0.7 ist bestätigt", shown["text"])
        self.assertEqual("confirmed", e2e.trial(self.node)["state"])
        self.shot("confirmed")

    def test_trial_is_confirmed_then_left_with_go_back(self):
        self.open()
        self.assertTrue(self.trial_shown()["hidden"] or self.trial_shown()["state"] == "none")
        self.choose_and_start(self.package("6.3.0.1"))
        shown = self.wait_trial("onTrial", "6.3.0.1")
        truth = e2e.trial(self.node)
        self.assertEqual(("onTrial", "6.3.0.1"), (truth["state"], truth["trialVersion"]))
        self.assertEqual("Firmware 6.3.0.1 is on trial", shown["text"])
        self.assertEqual(str(truth["startsLeft"]), shown["starts"])
        # The countdown runs in the page.
        first = shown["time"]
        self.wait.until(lambda d: self.trial_shown()["time"] != first)
        # The first firmware is in no slot: nothing to roll back to, and no upgrade over a trial.
        self.assertEqual((True, False, ""), (shown["confirm"], shown["rollback"], shown["goBack"]))
        self.assertTrue(self.form_disabled())
        self.shot("trial")
        self.driver.find_element(By.ID, "trial-confirm").click()
        shown = self.wait_trial("confirmed", "6.3.0.1")
        self.assertEqual("confirmed", e2e.trial(self.node)["state"])
        self.assertEqual((False, False, ""), (shown["confirm"], shown["rollback"], shown["goBack"]))
        self.assertFalse(self.form_disabled())

        # A second firmware, confirmed: its fallback is whole, so the page offers to go back to it.
        self.choose_and_start(self.package("6.3.0.2"))
        shown = self.wait_trial("onTrial", "6.3.0.2")
        self.assertEqual((True, True), (shown["confirm"], shown["rollback"]))
        self.driver.find_element(By.ID, "trial-confirm").click()
        shown = self.wait_trial("confirmed", "6.3.0.2")
        truth = e2e.trial(self.node)
        self.assertEqual(("confirmed", "6.3.0.1", True),
                         (truth["state"], truth["fallbackVersion"], truth["fallbackAvailable"]))
        self.assertEqual("Go back to 6.3.0.1", shown["goBack"])
        self.shot("confirmed")
        self.driver.find_element(By.ID, "trial-go-back").click()
        # A rollback resets the node: asked first.
        self.wait.until(lambda d: d.find_element(By.ID, "ask-rollback").get_attribute("open") is not None)
        self.driver.find_element(By.ID, "ask-rollback-confirm").click()
        shown = self.wait_trial("rolledBack", "6.3.0.1")
        self.assertEqual("Rolled back to 6.3.0.1", shown["text"])
        self.assertEqual("rolledBack", e2e.trial(self.node)["state"])
        self.assertEqual("6.3.0.1", e2e.running_version(self.node.node_dir))
        self.assertIn("6.3.0.1", self.text("summary-version"))
        self.assertEqual([], self.console_errors(network=False))


class FailingHealthCheckOnPage(TrialPageTest):
    """A firmware whose health check fails, on a node that confirms by the health check."""

    def test_failing_health_check_shows_a_rollback_with_its_reason(self):
        self.open()
        self.choose_and_start(self.package("6.3.0.3", health=e2e.health_check(3)))
        shown = self.wait_trial("rolledBack", "6.2.14.3")
        truth = e2e.trial(self.node)
        self.assertEqual(("rolledBack", "6.3.0.3"), (truth["state"], truth["trialVersion"]))
        self.assertEqual("6.2.14.3", e2e.running_version(self.node.node_dir))
        self.assertEqual("Rolled back to 6.2.14.3", shown["text"])
        # The reason is the node's, with the check's own output, as a failure.
        self.assertIn(truth["reason"], shown["reason"])
        self.assertIn("health check: exit 3", shown["reason"])
        self.assertEqual("rolledBack", self.driver.find_element(By.ID, "trial-state").get_attribute("data-state"))
        self.wait.until(lambda d: self.text("message").startswith("Rolled back to 6.2.14.3: "))
        self.assertEqual("error", self.driver.find_element(By.ID, "message").get_attribute("data-kind"))
        self.assertEqual((False, False, ""), (shown["confirm"], shown["rollback"], shown["goBack"]))
        self.shot("rolled-back")

    def test_node_messages_once_after_reconnects_of_the_event_stream(self):
        # Every EventSource the page makes is kept where the test can end it, with the number of
        # node messages it has delivered (counted before the page's own listener sees each).
        self.open(before="window.vxStreams = [];"
                         "window.EventSource = class extends window.EventSource {"
                         " constructor(...args) { super(...args); this.logs = 0; window.vxStreams.push(this);"
                         " this.addEventListener('log', () => { this.logs += 1; }); } };")
        self.choose_and_start(self.package("6.3.0.5", health=e2e.health_check(3)))
        self.wait_trial("rolledBack", "6.2.14.3")
        messages = lambda: self.driver.execute_script(
            "return Array.from(document.querySelectorAll('#node-log li')).map((li) => li.textContent);")
        self.wait.until(lambda d: any("Previous upgrade failed" in m for m in messages()))
        shown = messages()
        self.assertEqual(len(set(shown)), len(shown), shown)
        # (ready state, node messages delivered) of each stream the page opened.
        streams = lambda: self.driver.execute_script("return window.vxStreams.map((s) => [s.readyState, s.logs]);")
        # The stream ends as if the node had closed it, three times; each new one is sent the kept
        # messages again.
        for _ in range(3):
            count = len(streams())
            self.driver.execute_script("const s = window.vxStreams[window.vxStreams.length - 1];"
                                       "s.close(); s.dispatchEvent(new Event('error'));")
            self.wait.until(lambda d: len(streams()) > count and streams()[-1][0] == 1 and streams()[-1][1] >= 1)
            self.assertEqual(shown, messages())
        # And the node itself stops and comes back: its new process reports the same outcome again,
        # on a stream the browser reconnects by itself.
        delivered = lambda: sum(logs for _, logs in streams())
        before = delivered()
        self.assertEqual(0, self.node.stop())
        self.wait.until(lambda d: self.phase() == "unreachable")
        self.node.start(port=self.node.port)
        self.wait.until(lambda d: self.phase() != "unreachable" and streams()[-1][0] == 1 and delivered() > before)
        self.assertEqual(shown, messages())

    def test_german_trial_texts(self):
        self.open("de-DE")
        self.choose_and_start(self.package("6.3.0.4", health=e2e.health_check(3)))
        shown = self.wait_trial("rolledBack", "6.2.14.3")
        self.assertEqual("Zurückgesetzt auf 6.2.14.3", shown["text"])
        # The node's reason in German too, also once the event stream has replayed the trial.
        self.wait.until(lambda d: "die Funktionsprüfung endete mit dem Code 3" in self.trial_shown()["reason"])
        self.assertNotIn("exited with code", self.trial_shown()["reason"])
        self.assertEqual("Erprobung der Firmware", self.text("trial-section").splitlines()[0])
        # The node's kept log line and its messages on the event stream, in German as well.
        content = lambda element_id: self.driver.execute_script(
            "return document.getElementById(arguments[0]).textContent;", element_id)
        self.wait.until(lambda d: "Von 6.3.0.4 zurückgesetzt: die Funktionsprüfung endete" in content("log"))
        self.wait.until(lambda d: "Von 6.3.0.4 zurückgesetzt: die Funktionsprüfung endete" in content("node-log"))
        self.assertNotIn("olled back", content("log") + content("node-log"))
        self.wait.until(lambda d: "zurückgesetzt: die Funktionsprüfung endete mit dem Code 3" in content("history"))
        self.assertNotIn("exited with code", content("history"))
        self.shot("rolled-back")


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--vxhost", required=True)
    parser.add_argument("--vxpkg", required=True)
    parser.add_argument("--node-template", required=True)
    parser.add_argument("--screenshots", default="")
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
