#!/usr/bin/env python3
"""The node page renders the node's attempt, in headless Chromium against a real vxhost, at desktop
and phone width, in English and German: a rollback a client asks for is asked first and shown as a
rollback to its target, never as a restart into new firmware nor as a failure, and a tab opened
afterwards tells the same; a first firmware on trial says why it offers no rollback; a trial the
health check fails names the firmware it went back to, gives its reason in the page's language and
never calls the install a success, whichever of the node's answers and events reach the page first;
node messages carry the node's times, in order; another client's upload shows the same share in its
line and on the bar, and clears the previous attempt's reason; a refusal reads as one in the state
line; every page text is in every language. Every text a box showed is kept by the page while the
test runs, so that a wrong text shown only for a moment is still seen."""

import argparse
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import browser_test  # noqa: E402
import e2e_support as e2e  # noqa: E402
from browser_test import PHONE, PageTest  # noqa: E402

from selenium.webdriver.common.by import By  # noqa: E402

# Run ahead of the page's own script: every text the watched elements show, in order, kept in
# window.vxTexts[id] from the first one on.
KEEP_TEXTS = ("window.vxTexts = {};"
              "document.addEventListener('DOMContentLoaded', () => {"
              " for (const id of ['state', 'message', 'trial-state', 'trial-reason', 'node-log', 'trial-message']) {"
              "  const element = document.getElementById(id); window.vxTexts[id] = [];"
              "  const note = () => { const list = window.vxTexts[id]; const text = element.textContent;"
              "   if (list[list.length - 1] !== text) { list.push(text); } };"
              "  new MutationObserver(note).observe(element, {childList: true, characterData: true, subtree: true}); }"
              "});")

WAITING = ("restarting", "lostSight", "rollingBack")


class AttemptPageTest(PageTest):

    def open_at(self, language, phone):
        self.phone = phone
        self.open(language, before=KEEP_TEXTS)
        if phone:
            self.driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", PHONE)

    def shown_texts(self, element_id):
        return self.driver.execute_script("return window.vxTexts[arguments[0]];", element_id)

    def trial(self):
        return self.driver.execute_script(
            "const s = document.getElementById('trial-section');"
            "const shown = (id) => !!document.getElementById(id) && !document.getElementById(id).hidden;"
            "const fact = (id) => document.getElementById(id).classList.contains('gone') ? null"
            " : document.getElementById(id).textContent;"
            "return {state: s.dataset.state, text: document.getElementById('trial-state').textContent,"
            " fallback: fact('trial-fallback'), noRollback: shown('trial-no-rollback') ?"
            " document.getElementById('trial-no-rollback').textContent : '',"
            " rollback: shown('trial-rollback'), goBack: shown('trial-go-back'),"
            " message: document.getElementById('trial-message').textContent};")

    def wait_trial(self, state, version):
        self.wait.until(lambda d: self.trial()["state"] == state and version in self.trial()["text"]
                        and self.phase() not in WAITING)
        return self.trial()

    def check_waits(self):
        """The form is never usable while the page waits for a restart, and a wait never turns back
        into a running install."""
        shown = self.seen()
        self.assertTrue(all(disabled for phase, disabled in shown if phase in WAITING),
                        "the form is usable while the node restarts: %r" % shown)
        phases = [phase for phase, _ in shown]
        back = [(a, b) for a, b in zip(phases, phases[1:]) if a in WAITING and b == "running"]
        self.assertEqual([], back, phases)

    def node_messages(self):
        """(time shown, text) of each node message, top to bottom, and the node's time of each."""
        return self.driver.execute_script(
            "return Array.from(document.querySelectorAll('#node-log li')).map((li) => {"
            " const t = li.querySelector('time');"
            " return [t ? t.textContent : '', li.textContent, li.dataset.time || null]; });")


class RequestedRollback(AttemptPageTest):
    """A node whose firmware on trial a client confirms, gone back from by a client's request."""

    settings = {"TrialConfirmation": "manual"}

    CASES = (
        # language, phone width, the texts
        ("en-US", False, {"noRollback": "Roll back is not offered: no earlier firmware is kept in the other slot.",
                          "ask": "Roll back to 6.3.0.1?", "rollingBack": "Rolling back to 6.3.0.1…",
                          "done": "Rolled back to 6.3.0.1, as asked.", "trial": "Rolled back to 6.3.0.1",
                          "state": "The node runs firmware 6.3.0.1 again, as asked",
                          "newFirmware": "Restarting into the new firmware"}),
        ("de-DE", True, {"noRollback": "Zurücksetzen wird nicht angeboten: Im anderen Slot liegt keine frühere Firmware.",
                         "ask": "Auf 6.3.0.1 zurücksetzen?", "rollingBack": "Zurücksetzen auf 6.3.0.1…",
                         "done": "Auf 6.3.0.1 zurückgesetzt, wie verlangt.", "trial": "Zurückgesetzt auf 6.3.0.1",
                         "state": "Der Knoten läuft wieder mit Firmware 6.3.0.1, wie verlangt",
                         "newFirmware": "Neustart mit der neuen Firmware"}),
    )

    def test_a_requested_rollback_is_asked_first_and_shown_as_a_rollback(self):
        for language, phone, texts in self.CASES:
            with self.subTest(language, phone=phone):
                self.node.kill()
                e2e.copy_node(browser_test.ARGS.node_template, self.node.node_dir + "." + language, **self.settings)
                self.node.node_dir += "." + language
                self.node.start()
                self.open_at(language, phone)
                self.rollback_story(texts)
                # A tab opened afterwards tells the same outcome in the same words.
                self.open_at(language, phone)
                shown = self.wait_trial("rolledBack", "6.3.0.1")
                self.assertEqual((texts["state"], texts["trial"]), (self.text("state"), shown["text"]))

    def rollback_story(self, texts):
        # The first firmware has no fallback: the page says why there is no Roll back.
        self.choose_and_start(self.package("6.3.0.1"))
        shown = self.wait_trial("onTrial", "6.3.0.1")
        self.assertEqual((False, texts["noRollback"]), (shown["rollback"], shown["noRollback"]))
        self.shot("trial-no-rollback")
        self.driver.find_element(By.ID, "trial-confirm").click()
        shown = self.wait_trial("confirmed", "6.3.0.1")
        # The trial's line says it; no second wording beside it.
        self.assertEqual("", shown["message"])
        self.choose_and_start(self.package("6.3.0.2"))
        self.wait_trial("onTrial", "6.3.0.2")
        self.driver.find_element(By.ID, "trial-confirm").click()
        shown = self.wait_trial("confirmed", "6.3.0.2")
        self.assertEqual(("", ""), (shown["noRollback"], shown["message"]))

        # Go back: asked first; cancelled, nothing happens.
        go_back = self.driver.find_element(By.ID, "trial-go-back")
        go_back.click()
        self.wait.until(lambda d: d.find_element(By.ID, "ask-rollback").get_attribute("open") is not None)
        self.assertEqual(texts["ask"], self.text("ask-rollback-title"))
        self.shot("ask-rollback")
        self.driver.find_element(By.ID, "ask-rollback-cancel").click()
        self.wait.until(lambda d: d.find_element(By.ID, "ask-rollback").get_attribute("open") is None)
        self.assertEqual(("confirmed", "6.3.0.2"), (e2e.trial(self.node)["state"], e2e.running_version(self.node.node_dir)))
        since = len(self.seen())
        go_back.click()
        self.wait.until(lambda d: d.find_element(By.ID, "ask-rollback").get_attribute("open") is not None)
        self.driver.find_element(By.ID, "ask-rollback-confirm").click()
        self.wait.until(lambda d: any(phase == "rollingBack" for phase, _ in self.seen(since)))
        shown = self.wait_trial("rolledBack", "6.3.0.1")
        self.wait.until(lambda d: self.text("message") == texts["done"])
        self.assertEqual("ok", self.driver.find_element(By.ID, "message").get_attribute("data-kind"))
        self.assertEqual((texts["trial"], None), (shown["text"], shown["fallback"]))
        self.assertEqual(texts["state"], self.text("state"))
        # Nothing of it in the colour of a failure.
        bad = self.driver.execute_script("return getComputedStyle(document.documentElement).getPropertyValue('--bad');")
        red = self.driver.execute_script("const e = document.createElement('i'); e.style.color = arguments[0];"
                                         "document.body.append(e); const c = getComputedStyle(e).color; e.remove();"
                                         "return c;", bad.strip())
        colours = {element_id: self.driver.execute_script(
            "return getComputedStyle(document.getElementById(arguments[0])).color;", element_id)
            for element_id in ("state", "message", "trial-state")}
        self.assertEqual([], [element_id for element_id, colour in colours.items() if colour == red], colours)
        self.assertEqual("6.3.0.1", e2e.running_version(self.node.node_dir))
        self.shot("rolled-back-asked")
        # While it went back: the state line named the rollback's target, never a restart into new
        # firmware, and no line called it a failure.
        states = self.shown_texts("state")
        self.assertIn(texts["rollingBack"], states)
        after = [phase for phase, _ in self.seen(since)]
        self.assertNotIn("restarting", after[after.index("rollingBack"):])
        self.assertFalse([t for t in self.shown_texts("message") if texts["newFirmware"] in t])
        self.assertNotIn("failed", after)
        self.check_waits()


class FailedTrial(AttemptPageTest):
    """A firmware whose health check fails a few seconds into its trial, on a node that confirms by
    the health check, watched by a page opened during the trial."""

    CASES = (
        # language, phone width, the rollback's line in the trial box, texts that would be wrong
        # (the failed firmware as target, the install as a success, the node's English), the
        # reason's words
        ("en-US", False, "Rolled back to 6.2.14.3",
         ["Rolled back to 6.3.0.3", "Previous upgrade: succeeded (6.3.0.3)"], "the health check exited with code 3"),
        ("de-DE", True, "Zurückgesetzt auf 6.2.14.3",
         ["Zurückgesetzt auf 6.3.0.3", "Letzte Aktualisierung: erfolgreich (6.3.0.3)", "exited with code",
          "olled back"], "die Funktionsprüfung endete mit dem Code 3"),
    )

    def test_a_failed_trial_names_its_target_in_the_pages_language(self):
        for language, phone, rolled_back, wrong, reason in self.CASES:
            with self.subTest(language, phone=phone):
                self.node.kill()
                e2e.copy_node(browser_test.ARGS.node_template, self.node.node_dir + "." + language)
                self.node.node_dir += "." + language
                self.node.start()
                # Installed by another client; the page is opened on the firmware on trial, before
                # its check ends.
                status, body = self.node.upload(self.package("6.3.0.3", health=e2e.health_check(3, seconds=4)))
                self.assertEqual(200, status, body)
                e2e.wait_for("trial of 6.3.0.3", lambda: (e2e.trial(self.node) or {}).get("state") == "onTrial")
                self.open_at(language, phone)
                self.wait.until(lambda d: self.trial()["state"] in ("onTrial", "rolledBack"))
                shown = self.wait_trial("rolledBack", "6.2.14.3")
                self.assertEqual((rolled_back, None), (shown["text"], shown["fallback"]))
                self.wait.until(lambda d: reason in self.text("message"))
                self.assertEqual("error", self.driver.find_element(By.ID, "message").get_attribute("data-kind"))
                self.assertIn(reason, self.text("trial-reason"))
                self.shot("rolled-back")
                everything = [text for element_id in ("state", "message", "trial-state", "trial-reason", "node-log")
                              for text in self.shown_texts(element_id)]
                self.assertEqual([], [(w, t) for w in wrong for t in everything if w in t])
                self.check_waits()
                # The node's messages with the node's times, oldest first (the rollback's own among them).
                self.wait.until(lambda d: any(node_time is not None and "6.3.0.3" in text
                                              for _, text, node_time in self.node_messages()))
                messages = self.node_messages()
                timed = [float(node_time) for _, _, node_time in messages if node_time is not None]
                self.assertEqual(sorted(timed), timed)
                self.assertTrue(all(shown_time for shown_time, _, node_time in messages if node_time is not None),
                                messages)


# Run ahead of the page's own script: the order in which the node's answers and events reach the
# page, made explicit. "events": the status document's answers wait until the page was given its
# first trial event; "answers": events wait until the page was given its first status document.
ORDER = ("{ const order = %r; const realFetch = window.fetch.bind(window);"
         "let eventGiven; const eventSeen = new Promise((go) => { eventGiven = go; });"
         "let answerGiven; const answerSeen = new Promise((go) => { answerGiven = go; });"
         "window.fetch = (...args) => { const reply = realFetch(...args);"
         " if (!String(args[0]).includes('upgradeStatus')) { return reply; }"
         " const given = reply.then((r) => r.clone().json().then(() => r)).finally(() => setTimeout(answerGiven, 0));"
         " return order === 'events' ? eventSeen.then(() => given) : given; };"
         "const listen = EventSource.prototype.addEventListener;"
         "EventSource.prototype.addEventListener = function (type, listener, options) {"
         " return listen.call(this, type, (event) => {"
         "  const give = () => { listener(event); if (type === 'trial') { eventGiven(); } };"
         "  if (order === 'answers') { answerSeen.then(give); } else { give(); } }, options); }; }")


class AfterAFailedTrial(AttemptPageTest):
    """A page opened once a trial failed: the same lines whichever of the node's answers and events
    reach it first."""

    CASES = (
        # language, phone width, order, the trial box's line, the rollback's reason, wrong texts
        ("de-DE", False, "events", "Zurückgesetzt auf 6.2.14.3", "die Funktionsprüfung endete mit dem Code 3",
         ["exited with code", "olled back", "Zurückgesetzt auf 6.3.0.3"]),
        ("de-DE", True, "answers", "Zurückgesetzt auf 6.2.14.3", "die Funktionsprüfung endete mit dem Code 3",
         ["exited with code", "olled back", "Zurückgesetzt auf 6.3.0.3"]),
        ("en-US", True, "events", "Rolled back to 6.2.14.3", "the health check exited with code 3",
         ["Rolled back to 6.3.0.3"]),
    )

    def test_the_same_lines_in_either_order(self):
        status, body = self.node.upload(self.package("6.3.0.8", health=e2e.health_check(3)))
        self.assertEqual(200, status, body)
        e2e.wait_for("rollback of 6.3.0.8", lambda: e2e.running_version(self.node.node_dir) == "6.2.14.3"
                     and (e2e.trial(self.node) or {}).get("state") == "rolledBack")
        for language, phone, order, rolled_back, reason, wrong in self.CASES:
            with self.subTest(language, phone=phone, order=order):
                self.phone = phone
                self.open(language, before=KEEP_TEXTS + ORDER % order)
                if phone:
                    self.driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", PHONE)
                shown = self.wait_trial("rolledBack", "6.2.14.3")
                self.assertEqual((rolled_back, None), (shown["text"], shown["fallback"]))
                self.wait.until(lambda d: reason in self.text("trial-reason"))
                everything = [text for element_id in ("state", "message", "trial-state", "trial-reason")
                              for text in self.shown_texts(element_id)]
                self.assertEqual([], [(w, t) for w in wrong for t in everything if w in t])


class OtherClients(AttemptPageTest):
    """What another client does shows with its own numbers, and ends what was said before."""

    CASES = (
        # language, phone width, the refusal's state line, the refusal's message
        ("en-US", False, "No upgrade is running: the node refused the last package", "The node refused the package."),
        ("de-DE", True, "Keine Aktualisierung läuft: Der Knoten hat das letzte Paket abgelehnt",
         "Der Knoten hat das Paket abgelehnt."),
    )

    def test_a_refusal_then_another_clients_upload(self):
        for language, phone, refused_state, refused in self.CASES:
            with self.subTest(language, phone=phone):
                self.open_at(language, phone)
                self.choose_and_start(self.package("9.0.0.0", model="ZR-9999"))
                self.wait.until(lambda d: self.text("detail") != "")
                self.assertEqual((refused_state, refused), (self.text("state"), self.text("message")))
                first, rest = 1 << 20, 3 << 20
                head = e2e.form_head("p.tar.gz")
                upload = e2e.PartialUpload(self.node, len(head) + first + rest + len(e2e.FORM_TAIL), client="vxctl")
                self.addCleanup(upload.close)
                upload.send(head + b"\x1f\x8b\x08" + bytes(first - 3))
                self.wait.until(lambda d: self.phase() == "remoteUpload")
                # The bar and the line tell the same share, read together (the upload still moves
                # between two reads); the refusal before it is no longer shown.
                share, state = self.driver.execute_script(
                    "return [document.getElementById('upload-text').textContent,"
                    " document.getElementById('state').textContent];")
                plain = lambda text: " ".join(text.replace("\u202f", " ").replace("\u00a0", " ").split())
                self.assertNotEqual("0 %", plain(share))
                self.assertIn(plain(share), plain(state))
                self.assertEqual("", self.text("message"))
                self.shot("remote-upload")
                upload.send(bytes(rest) + e2e.FORM_TAIL)
                self.assertEqual(400, upload.answer()[0])
                self.wait.until(lambda d: self.phase() == "refused")
                upload.close()
        # The restarted node has kept no log lines, while its history holds the refusals: the page
        # says which.
        self.assertEqual(0, self.node.stop())
        self.node.start(port=self.node.port)
        for language, _, _, _ in self.CASES:
            with self.subTest(language, restarted=True):
                self.open_at(language, False)
                self.wait.until(lambda d: d.find_elements(By.CSS_SELECTOR, '#history li[data-outcome="refused"]')
                                and self.text("log-owner") != "")
                self.assertEqual({"en-US": "The node has kept no lines of an upgrade since it started",
                                  "de-DE": "Der Knoten hat seit seinem Start keine Zeilen einer Aktualisierung behalten"}
                                 [language], self.text("log-owner"))


class PageTexts(AttemptPageTest):

    def test_every_language_has_every_text(self):
        """The page's texts, as the page's module serves them: each language has each text the
        others have (a text that a language lacks would show as a blank or as a key)."""
        self.open_at("en-US", False)
        missing = self.driver.execute_async_script(
            "const done = arguments[arguments.length - 1];"
            "import('/texts.js').then(({ TEXTS }) => {"
            " const keys = (o, at) => Object.entries(o).flatMap(([k, v]) =>"
            "  v && typeof v === 'object' ? keys(v, at + k + '.') : [at + k]);"
            " const all = new Set(Object.values(TEXTS).flatMap((t) => keys(t, '')));"
            " done(Object.fromEntries(Object.entries(TEXTS).map(([lang, t]) => {"
            "  const own = new Set(keys(t, '')); return [lang, [...all].filter((k) => !own.has(k)).sort()]; })));"
            "}, (error) => done(String(error)));")
        self.assertEqual({"en": [], "de": []}, missing)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--vxhost", required=True)
    parser.add_argument("--vxpkg", required=True)
    parser.add_argument("--node-template", required=True)
    parser.add_argument("--screenshots", default="")
    browser_test.ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
