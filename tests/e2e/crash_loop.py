#!/usr/bin/env python3
"""Crash loop: upgrades a node served by vxhost and kills the process group with SIGKILL at a random
moment of each attempt (during the upload and validation, the installation, or the reset), restarts it
and checks that the node still holds: the server starts, the active firmware is the old or the new
version and complete, the status file parses, and the reported previous outcome tells what happened.
A kill aimed at the installation waits for the install's first log line (it clears the inactive slot
next) and then for a random share of the payload to be written there, so that it lands inside the
install however fast that is. Each round says which phase the kill really hit (the install not begun:
request; begun but not switched: install; switched: reset), and the end counts them.
Bounded by a round count and a time limit; prints how many rounds held."""

import argparse
import os
import random
import re
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_support as e2e  # noqa: E402

PHASES = ("request", "install", "reset")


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

    held = 0
    failures = []
    current = version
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
    node.kill()
    print("crash loop: %d of %d rounds held (seed %d, %.0f s)" % (held, args.rounds, seed, time.monotonic() - started))
    for aimed in PHASES:
        print("  kills aimed at %-7s hit: %s" % (aimed, ", ".join("%s %d" % (hit, hits[(aimed, hit)])
                                                                for hit in PHASES)))
    if sum(hits[("install", hit)] for hit in PHASES) and not hits[("install", "install")]:
        failures.append("no kill aimed at the install landed inside it")
    for failure in failures:
        print("  " + failure)
    if not args.keep and not failures:
        import shutil
        shutil.rmtree(work, ignore_errors=True)
    return 0 if held == args.rounds and not failures else 1


if __name__ == "__main__":
    sys.exit(main())
