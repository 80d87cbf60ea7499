#!/usr/bin/env python3
"""Crash loop: upgrades a node served by vxhost and kills the process group with SIGKILL at a random
moment of each attempt (during the upload and validation, the installation, or the reset), restarts it
and checks that the node still holds: the server starts, the active firmware is the old or the new
version and complete, the status file parses, and the reported previous outcome tells what happened.
A kill aimed at the installation waits for the install's first log line (it clears the inactive slot
next) and then for a random share of the payload to be written there, so that it lands inside the
install however fast that is. Each round says which phase the kill really hit (the install not begun:
request; begun but not switched: install; switched: reset), and the end counts them.
Receiving rounds: an upload sends only part of its package (a share of it, or all but its last
bytes) and waits until that much lies in the node's spool; the node is killed there, restarted,
and must run its previous firmware whole, with no spool left in its storage.
Then trial rounds: each installs a package whose health check passes or fails after a random pause,
lets the upgrade switch, and kills the node at a random moment inside the trial window (during the
reset, once the start is counted, while the health check runs, after it confirmed or rolled back).
After the restart the node must run exactly one whole slot with a trial record that matches it, and
the trial must end, confirmed (good check: the new firmware) or rolled back (bad check: the old one),
with the status record and the status document saying the same; the end counts the phases hit.
Bounded by a round count and a time limit; prints how many rounds held."""

import argparse
import os
import random
import re
import socket
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_support as e2e  # noqa: E402

PHASES = ("request", "install", "reset")
TRIAL_PHASES = ("reset", "counted", "health check", "confirmed", "rolled back")
# The node's trial settings for the loop: a slot without a health check is confirmed quickly, so
# that the upgrade rounds can follow one another.
TRIAL_SETTINGS = {"ConfirmAfter": "0.3", "HealthCheckLimit": "20", "TrialStarts": "3"}


class Attempt:
    """One upgrade driven over HTTP: the upload on one thread, status polling on another (a client
    must fetch the final status before the node resets)."""

    def __init__(self, node, package):
        self.node = node
        self.package = package
        self.posted = None
        self.completed = None
        self.post_result = None
        self.stop = threading.Event()
        self.start_time = time.monotonic()
        self.threads = [threading.Thread(target=self._post), threading.Thread(target=self._poll)]
        for thread in self.threads:
            thread.daemon = True
            thread.start()

    def _post(self):
        try:
            self.post_result = self.node.upload(self.package, timeout=60)
        except OSError as error:
            self.post_result = (None, str(error))
        self.posted = time.monotonic() - self.start_time

    def _poll(self):
        while not self.stop.is_set():
            if self.posted is not None:
                try:
                    status, doc = self.node.get("upgradeStatus", timeout=2)
                    if status == 200 and doc["value"]["state"] != 1 and self.completed is None:
                        if doc["value"]["state"] == 0 and doc["value"]["percentComplete"] == 100:
                            self.completed = time.monotonic() - self.start_time
                        else:
                            return
                except (OSError, ValueError, KeyError):
                    pass
            time.sleep(0.02)

    def join(self):
        self.stop.set()
        for thread in self.threads:
            thread.join(timeout=70)


def previous_outcome(log_text):
    for pattern, kind in ((r"Previous upgrade was successful\.", "success"),
                          (r"Previous upgrade failed: (.*?)\. Please", "failure"),
                          (r"Previous upgrade was from an older version", "none"),
                          (r"Failed to read upgrade status file", "unreadable")):
        match = re.search(pattern, log_text)
        if match:
            return kind, match.group(1) if match.groups() else ""
    return None, ""


UNINSTALL_LINE = "Uninstalling the firmware of inactive slot"


def log_size(node):
    try:
        return os.path.getsize(node.log_path)
    except OSError:
        return 0


def install_began(node, offset):
    """Whether the install logged its first step (it clears the inactive slot next) after offset."""
    try:
        with open(node.log_path, encoding="utf-8", errors="replace") as log:
            log.seek(offset)
            return UNINSTALL_LINE in log.read()
    except OSError:
        return False


def slot_bytes(node_dir, slot):
    total = 0
    for base, _, names in os.walk(os.path.join(node_dir, "Firmware", slot)):
        for name in names:
            try:
                total += os.lstat(os.path.join(base, name)).st_size
            except FileNotFoundError:
                pass
    return total


def wait_for_written(node, slot, offset, target, deadline):
    """Waits until the install has begun (its first log line) and target bytes lie in the slot it
    writes; True when that happened before the deadline."""
    while time.monotonic() < deadline:
        if install_began(node, offset):
            break
        time.sleep(0.001)
    while time.monotonic() < deadline:
        if slot_bytes(node.node_dir, slot) >= target:
            return True
        time.sleep(0.0005)
    return False


def phase_hit(node, offset, old_active):
    """Which phase a kill landed in, told by the disk and the log: switched to the new slot (reset),
    the install begun but not switched (install), or neither (request)."""
    if e2e.active_slot(node.node_dir) != old_active:
        return "reset"
    return "install" if install_began(node, offset) else "request"


def check_round(node, payloads, old, new, attempt_recorded_before):
    """Returns a list of problems after the restart (empty when the round held)."""
    problems = []
    running = e2e.running_version(node.node_dir)
    if running not in (old, new):
        problems.append("active firmware is %s, neither the old %s nor the new %s" % (running, old, new))
    slot = e2e.active_slot(node.node_dir)
    if slot and running in payloads and not e2e.same_tree(os.path.join(node.node_dir, "Firmware", slot),
                                                           payloads[running]):
        problems.append("active slot %s does not hold the whole firmware %s" % (slot, running))
    served = node.firmware_version()
    if served != running:
        problems.append("node serves version %s, the active slot holds %s" % (served, running))
    try:
        record = e2e.read_status_file(node.node_dir)
    except Exception as error:  # noqa: BLE001 - any parse failure is the finding
        problems.append("status file does not parse: %s" % error)
        return problems, running
    kind, detail = previous_outcome(node.log_text(since_start=True))
    this_attempt_recorded = record is not None and record.get("Upgrade_Version") == new and not attempt_recorded_before
    if running == new:
        if kind != "success":
            problems.append("new firmware %s runs but the node reports %s %s" % (new, kind, detail))
    elif this_attempt_recorded:
        if kind != "failure":
            problems.append("the attempt at %s did not install but the node reports %s" % (new, kind))
        elif detail != record.get("Status_Message"):
            problems.append("reported failure '%s' is not the record's '%s'" % (detail, record.get("Status_Message")))
    elif record is None:
        if kind != "none":
            problems.append("no status file but the node reports %s" % kind)
    else:
        # An earlier attempt's record: it succeeded when it says so, or when the firmware it was
        # installing is the one that runs (killed between the switch and the success record).
        succeeded = record.get("Upgrade_Succeeded", "").lower() in ("true", "1") or \
            record.get("Upgrade_Version") == running
        expected = "success" if succeeded else "failure"
        if kind != expected:
            problems.append("the record reads %s but the node reports %s" % (expected, kind))
    return problems, running


SPOOL_PREFIX = "Upload.spool"
# Where the receiving rounds stop sending: shares of the package, then all but its last bytes.
RECEIVING_SHARES = (0.01, 0.5, None)


def spools(node_dir):
    return sorted(name for name in os.listdir(node_dir) if name.startswith(SPOOL_PREFIX))


def spooled_bytes(node_dir):
    total = 0
    for name in spools(node_dir):
        try:
            total += os.path.getsize(os.path.join(node_dir, name))
        except FileNotFoundError:
            pass
    return total


def send_part_of_upload(node, package, count):
    """Opens an upload of the whole package (its Content-Length announced) and sends the form's
    head and the package's first count bytes; returns the open socket."""
    with open(package, "rb") as f:
        data = f.read()
    boundary = "crash-%d" % os.getpid()
    head = ('--%s\r\nContent-Disposition: form-data; name="package"; filename="p.tar"\r\n'
            'Content-Type: application/octet-stream\r\n\r\n' % boundary).encode()
    tail = ("\r\n--%s--\r\n" % boundary).encode()
    request = ("POST /internal/platform/commands/upgrade HTTP/1.1\r\nHost: %s:%d\r\n"
               "Content-Type: multipart/form-data; boundary=%s\r\nContent-Length: %d\r\n\r\n"
               % (e2e.HOST, node.port, boundary, len(head) + len(data) + len(tail))).encode()
    sock = socket.create_connection((e2e.HOST, node.port), timeout=30)
    sock.sendall(request + head + data[:count])
    return sock


def receiving_rounds(node, payloads, current, package, size):
    """Kills inside the upload at several byte counts; returns (held, failures)."""
    held = 0
    failures = []
    for share in RECEIVING_SHARES:
        count = size - 100 if share is None else max(4096, int(size * share))
        active_before = e2e.active_slot(node.node_dir)
        sock = send_part_of_upload(node, package, count)
        # The order the round needs: the kill comes once the node holds what was sent (but for what
        # the form's reader keeps back while it looks for the boundary).
        held_back = 4096
        deadline = time.monotonic() + 60
        while spooled_bytes(node.node_dir) < count - held_back and time.monotonic() < deadline:
            time.sleep(0.005)
        problems = []
        if spooled_bytes(node.node_dir) < count - held_back:
            problems.append("the spool never held the %d bytes sent (%d)" % (count, spooled_bytes(node.node_dir)))
        node.kill()
        sock.close()
        try:
            node.start()
            running = e2e.running_version(node.node_dir)
            if running != current or e2e.active_slot(node.node_dir) != active_before:
                problems.append("the node runs %s in slot %s; it ran %s in slot %s"
                                % (running, e2e.active_slot(node.node_dir), current, active_before))
            slot = e2e.active_slot(node.node_dir)
            if current in payloads and not e2e.same_tree(os.path.join(node.node_dir, "Firmware", slot),
                                                         payloads[current]):
                problems.append("active slot %s does not hold the whole firmware %s" % (slot, current))
            if node.firmware_version() != current:
                problems.append("the node serves %s, not %s" % (node.firmware_version(), current))
            if spools(node.node_dir):
                problems.append("the spool outlived the restart: %s" % spools(node.node_dir))
        except AssertionError as error:
            problems.append(str(error))
        print("receiving round: kill after %d of %d bytes -> %s" % (count, size, "FAILED: " + "; ".join(problems)
                                                                   if problems else "held"), flush=True)
        if problems:
            failures.append("receiving round at %d bytes: %s" % (count, "; ".join(problems)))
        else:
            held += 1
    return held, failures


def set_settings(node_dir, elements):
    """Adds (or replaces) elements of the node's NodeSettings.xml."""
    import xml.etree.ElementTree as ET
    path = os.path.join(node_dir, "NodeSettings.xml")
    tree = ET.parse(path)
    root = tree.getroot()
    for name, value in elements.items():
        item = root.find(name)
        if item is None:
            item = ET.SubElement(root, name)
        item.text = value
    tree.write(path, encoding="utf-8", xml_declaration=True)


def read_trial(node_dir):
    """The trial record as a dict, {} without one; raises when it does not parse."""
    import xml.etree.ElementTree as ET
    path = os.path.join(node_dir, "Firmware", "Trial.xml")
    if not os.path.exists(path):
        return {}
    return {child.tag: (child.text or "").strip() for child in ET.parse(path).getroot()}


def trial_document(node):
    status, doc = node.get("upgradeStatus", timeout=5)
    if status != 200:
        raise AssertionError("upgradeStatus answered %s" % status)
    return doc["value"]["trial"]


def wait_trial_ended(node, deadline):
    """Waits until the trial the node serves is no longer open; its document then (None if not)."""
    while time.monotonic() < deadline:
        try:
            trial = trial_document(node)
            if trial["state"] != "onTrial":
                return trial
        except (OSError, ValueError, KeyError, AssertionError):
            pass
        time.sleep(0.05)
    return None


def trial_phase(node_dir, log_text, new):
    """Which moment of the trial a kill hit, told by the record and the log."""
    record = read_trial(node_dir)
    if record.get("TrialVersion") != new:
        return "reset"
    state = record.get("State")
    if state == "confirmed":
        return "confirmed"
    if state == "rolledBack":
        return "rolled back"
    if "Running the health check" in log_text:
        return "health check"
    return "counted" if int(record.get("StartsLeft") or 0) < int(TRIAL_SETTINGS["TrialStarts"]) else "reset"


def check_trial_round(node, payloads, old, new, good):
    """After the restart: one whole slot with a matching record, and a trial that ends the way its
    health check says, told alike by the record, the status record and the status document."""
    problems = []
    trial = wait_trial_ended(node, time.monotonic() + 90)
    if trial is None:
        return ["the trial of %s never ended" % new], e2e.running_version(node.node_dir)
    running = e2e.running_version(node.node_dir)
    expected_state, expected_running = ("confirmed", new) if good else ("rolledBack", old)
    if trial["state"] != expected_state or running != expected_running:
        problems.append("trial ended %s with %s running; expected %s with %s (%s)"
                        % (trial["state"], running, expected_state, expected_running, trial.get("reason")))
    slot = e2e.active_slot(node.node_dir)
    if slot and running in payloads and not e2e.same_tree(os.path.join(node.node_dir, "Firmware", slot),
                                                           payloads[running]):
        problems.append("active slot %s does not hold the whole firmware %s" % (slot, running))
    record = read_trial(node.node_dir)
    on_disk = {"confirmed": record.get("TrialSlot"), "rolledBack": record.get("FallbackSlot") or None}
    if record.get("TrialVersion") != new or on_disk.get(record.get("State"), "?") != slot:
        problems.append("trial record %s does not match the active slot %s" % (record, slot))
    # A rollback at run time resets the node: the process that rolled back still serves the
    # identity it started with until then.
    served = None
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        try:
            served = node.firmware_version()
            if served == running:
                break
        except (OSError, ValueError, KeyError, AssertionError):
            pass
        time.sleep(0.05)
    if served != running:
        problems.append("node serves %s, the active slot holds %s" % (served, running))
    status = e2e.read_status_file(node.node_dir) or {}
    if good and (status.get("Status_Message") != "Upgrade Success." or status.get("Upgrade_Succeeded") != "true"):
        problems.append("confirmed but the status record reads %s" % status)
    if not good and (status.get("Upgrade_Succeeded") != "false" or
                     not status.get("Status_Message", "").startswith("Rolled back from %s: " % new)):
        problems.append("rolled back but the status record reads %s" % status)
    return problems, running


def trial_rounds(args, rng, node, work, payloads, package_for_check, current, started):
    """The rounds that kill inside the trial window; returns (held, failures, hits)."""
    held = 0
    failures = []
    hits = {phase: 0 for phase in TRIAL_PHASES}
    for index in range(1, args.trial_rounds + 1):
        if time.monotonic() - started > args.time_limit:
            failures.append("time limit of %.0f s reached after %d trial rounds" % (args.time_limit, index - 1))
            break
        good = index % 2 == 1
        pause = rng.random() * 0.6
        new, package = package_for_check(index, "sleep %.3f; echo checked; exit %d" % (pause, 0 if good else 3))
        if wait_trial_ended(node, time.monotonic() + 60) is None:
            failures.append("trial round %d: the previous trial never ended" % index)
            break
        offset = log_size(node)
        attempt = Attempt(node, package)
        deadline = time.monotonic() + 120
        while attempt.completed is None and time.monotonic() < deadline:
            time.sleep(0.01)
        if attempt.completed is None:
            attempt.join()
            failures.append("trial round %d: the upgrade to %s did not complete: %s" % (index, new, attempt.post_result))
            break
        # From the switch on: through the reset, the counted start, the check and its end.
        delay = rng.random() * (1.2 + pause)
        time.sleep(delay)
        node.kill()
        attempt.join()
        with open(node.log_path, encoding="utf-8", errors="replace") as log:
            log.seek(offset)
            hit = trial_phase(node.node_dir, log.read(), new)
        hits[hit] += 1
        try:
            node.start()
            problems, current_after = check_trial_round(node, payloads, current, new, good)
        except AssertionError as error:
            problems, current_after = [str(error)], current
        verdict = "FAILED: " + "; ".join(problems) if problems else "held"
        print("trial round %2d: %s check, kill %.3f s after the switch hit %-12s -> %s firmware, %s"
              % (index, "good" if good else "bad", delay, hit, "new" if current_after == new else "old", verdict),
              flush=True)
        if problems:
            failures.append("trial round %d: %s" % (index, "; ".join(problems)))
        else:
            held += 1
        current = current_after
        for version_gone in [v for v in payloads if v != current]:
            payloads.pop(version_gone)
    return held, failures, hits


# ctest's SKIP_RETURN_CODE: the loop needs vxhost's reset by re-exec.
SKIPPED = 77


def main():
    if e2e.EMULATOR:
        print("crash loop: vxhost runs under %s without binfmt_misc: no re-exec, skipped" % " ".join(e2e.EMULATOR))
        return SKIPPED
    nodes = []
    try:
        return run(nodes)
    finally:
        # Whatever ended the run (a failed calibration, an exception), its node does not outlive it.
        for node in nodes:
            node.kill()


def run(nodes):
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--vxhost", required=True)
    parser.add_argument("--vxpkg", required=True)
    parser.add_argument("--node-template", required=True)
    parser.add_argument("--rounds", type=int, default=20)
    parser.add_argument("--trial-rounds", type=int, default=10)
    parser.add_argument("--time-limit", type=float, default=900.0)
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--payload-mib", type=int, default=24)
    parser.add_argument("--keep", action="store_true", help="keep the work folder")
    args = parser.parse_args()
    seed = args.seed if args.seed is not None else random.randrange(1 << 30)
    rng = random.Random(seed)
    started = time.monotonic()

    work = tempfile.mkdtemp(prefix="vxcrash.")
    node_dir = e2e.copy_node(args.node_template, os.path.join(work, "node"))
    set_settings(node_dir, TRIAL_SETTINGS)
    node = e2e.Node(args.vxhost, node_dir, os.path.join(work, "vxhost.log"))
    nodes.append(node)
    payloads = {}

    def package_for(index):
        version = "7.0.%d.%d" % (index // 200, index % 200 + 1)
        payload = os.path.join(work, "payload-" + version)
        e2e.make_payload(payload, version, files=4, size=args.payload_mib * (1 << 20) // 4)
        payloads[version] = payload
        out = e2e.make_package(args.vxpkg, payload, os.path.join(work, "pkg-%s.tar" % version), version, fmt="tar")
        return version, out

    def package_for_check(index, script):
        """A small package whose bin/health-check runs script."""
        version = "8.0.%d.%d" % (index // 200, index % 200 + 1)
        payload = os.path.join(work, "payload-" + version)
        e2e.make_payload(payload, version, files=2, size=64 * 1024)
        check = os.path.join(payload, "bin", "health-check")
        with open(check, "w", encoding="utf-8") as f:
            f.write("#!/bin/sh\n%s\n" % script)
        os.chmod(check, 0o755)
        payloads[version] = payload
        out = e2e.make_package(args.vxpkg, payload, os.path.join(work, "pkg-%s.tar" % version), version, fmt="tar")
        return version, out

    print("crash loop: seed %d, %d rounds, work folder %s" % (seed, args.rounds, work), flush=True)
    node.start()
    # One whole upgrade first gives the length of each phase on this machine.
    version, package = package_for(0)
    old = node.firmware_version()
    attempt = Attempt(node, package)
    deadline = time.monotonic() + 120
    while (attempt.completed is None) and time.monotonic() < deadline:
        time.sleep(0.02)
    if attempt.completed is None:
        print("calibration upgrade did not complete: %s\n%s" % (attempt.post_result, node.log_text()[-3000:]))
        node.kill()
        return 1
    back = None
    while time.monotonic() < deadline:
        try:
            if node.firmware_version() == version:
                back = time.monotonic() - attempt.start_time
                break
        except (OSError, ValueError, KeyError):
            pass
        time.sleep(0.02)
    attempt.join()
    if back is None:
        print("node did not come back with %s after the calibration upgrade" % version)
        node.kill()
        return 1
    windows = {"request": (0.0, attempt.posted), "install": (attempt.posted, attempt.completed),
               "reset": (attempt.completed, back)}
    print("phases: request 0-%.2f s, install -%.2f s, reset -%.2f s" % (attempt.posted, attempt.completed, back),
          flush=True)

    failures = []
    current = version
    if wait_trial_ended(node, time.monotonic() + 60) is None:
        failures.append("the trial of %s never ended" % current)
    _, receiving_package = package_for(1000)
    receiving_held, receiving_failures = receiving_rounds(node, payloads, current, receiving_package,
                                                          os.path.getsize(receiving_package))
    failures += receiving_failures
    held = 0
    hits = {(aimed, hit): 0 for aimed in PHASES for hit in PHASES}
    payload_bytes = 4 * (args.payload_mib * (1 << 20) // 4)
    for index in range(1, args.rounds + 1):
        if time.monotonic() - started > args.time_limit:
            failures.append("time limit of %.0f s reached after %d rounds" % (args.time_limit, index - 1))
            break
        phase = PHASES[(index - 1) % len(PHASES)]
        low, high = windows[phase]
        delay = low + rng.random() * max(high - low, 0.01)
        new, package = package_for(index)
        # The firmware that runs must have left its trial: no upgrade starts over a trial.
        if wait_trial_ended(node, time.monotonic() + 60) is None:
            failures.append("round %d: the trial of %s never ended" % (index, current))
            break
        record_before = e2e.read_status_file(node_dir)
        attempt_recorded_before = record_before is not None and record_before.get("Upgrade_Version") == new
        old_active = e2e.active_slot(node_dir)
        inactive = "A" if old_active != "A" else "B"
        offset = log_size(node)
        attempt = Attempt(node, package)
        if phase == "install":
            share = 0.05 + 0.9 * rng.random()
            wait_for_written(node, inactive, offset, share * payload_bytes, time.monotonic() + 60)
            delay = time.monotonic() - attempt.start_time
            aim = "%2.0f%% written" % (100 * share)
        else:
            time.sleep(max(0.0, delay - (time.monotonic() - attempt.start_time)))
            aim = "at %.3f s" % delay
        node.kill()
        hit = phase_hit(node, offset, old_active)
        hits[(phase, hit)] += 1
        attempt.join()
        try:
            node.start()
            problems, current_after = check_round(node, payloads, current, new, attempt_recorded_before)
        except AssertionError as error:
            problems, current_after = [str(error)], current
        outcome = "new" if current_after == new else "old"
        if problems:
            failures.append("round %d (%s, %.3f s): %s" % (index, phase, delay, "; ".join(problems)))
            print("round %2d: kill aimed at %-7s %s, hit %-7s -> %s firmware: FAILED: %s"
                  % (index, phase, aim, hit, outcome, "; ".join(problems)), flush=True)
        else:
            held += 1
            print("round %2d: kill aimed at %-7s %s, hit %-7s -> %s firmware, held"
                  % (index, phase, aim, hit, outcome), flush=True)
        current = current_after
        # Keep the work folder small: payload folders of versions no slot holds are dropped.
        for version_gone in [v for v in payloads if v not in (current, new)]:
            payloads.pop(version_gone)
    trial_held, trial_failures, trial_hits = trial_rounds(args, rng, node, work, payloads, package_for_check,
                                                         current, started)
    failures += trial_failures
    node.kill()
    print("crash loop: %d of %d rounds held, %d of %d receiving rounds held, %d of %d trial rounds held "
          "(seed %d, %.0f s)" % (held, args.rounds, receiving_held, len(RECEIVING_SHARES), trial_held,
                                 args.trial_rounds, seed, time.monotonic() - started))
    for aimed in PHASES:
        print("  kills aimed at %-7s hit: %s" % (aimed, ", ".join("%s %d" % (hit, hits[(aimed, hit)])
                                                                for hit in PHASES)))
    print("  kills inside the trial window hit: %s" % ", ".join("%s %d" % (phase, trial_hits[phase])
                                                              for phase in TRIAL_PHASES))
    if sum(hits[("install", hit)] for hit in PHASES) and not hits[("install", "install")]:
        failures.append("no kill aimed at the install landed inside it")
    for failure in failures:
        print("  " + failure)
    if not args.keep and not failures:
        import shutil
        shutil.rmtree(work, ignore_errors=True)
    return 0 if held == args.rounds and receiving_held == len(RECEIVING_SHARES) and \
        trial_held == args.trial_rounds and not failures else 1


if __name__ == "__main__":
    sys.exit(main())
