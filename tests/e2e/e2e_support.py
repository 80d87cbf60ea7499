"""Shared pieces of the end-to-end tests: their command line, a vxhost process on a loopback port
over a copied node directory, HTTP requests and the event stream, upgrade packages made with vxpkg,
and vxctl runs."""

import argparse
import http.client
import json
import os
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import uuid
import xml.etree.ElementTree as ET

HOST = "127.0.0.1"
API = "/internal/platform/"
# A cross-built vxhost on a machine without binfmt_misc runs under its emulator named here
# (VX_EMULATOR="qemu-aarch64"); with binfmt_misc it runs directly and can re-execute itself.
EMULATOR = os.environ.get("VX_EMULATOR", "").split()


def parse_args(*extra):
    """The options every end-to-end test program takes (--vxhost, --vxpkg, --node-template) and the
    extra required ones (e.g. "--vxctl"); returns (options, the arguments left for unittest)."""
    parser = argparse.ArgumentParser()
    for option in ("--vxhost", "--vxpkg", "--node-template") + extra:
        parser.add_argument(option, required=True)
    return parser.parse_known_args()


def run_tests(rest):
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


def node_in_work_folder(test, args, prefix, start=True):
    """A work folder, a copy of the node template in it and a vxhost over the copy (started unless
    start is false); the process is killed before its folder goes, on every path. Returns (work
    folder, node)."""
    work = tempfile.mkdtemp(prefix=prefix)
    # Cleanups run last-in first-out: the process is killed before its folder goes.
    test.addCleanup(shutil.rmtree, work, True)
    node_dir = copy_node(args.node_template, os.path.join(work, "node"))
    node = Node(args.vxhost, node_dir, os.path.join(work, "vxhost.log"))
    test.addCleanup(node.kill)
    if start:
        node.start()
    return work, node


def package_in(work, vxpkg, version, size=256 * 1024, health=None, fmt="tar.gz", **fit):
    """A package of version in the work folder ("p-VERSION.FORMAT"), its payload beside it."""
    payload = os.path.join(work, "payload-" + version)
    make_payload(payload, version, size=size, health=health)
    return make_package(vxpkg, payload, os.path.join(work, "p-%s.%s" % (version, fmt)), version, fmt=fmt, **fit)


def run_vxctl(vxctl, *args, env=None):
    """vxctl without a terminal (its stdin is never the one the tests run from), to its end."""
    return subprocess.run(EMULATOR + [vxctl] + list(args), stdin=subprocess.DEVNULL, capture_output=True,
                          text=True, timeout=300, env=env)


class BackgroundProcess:
    """A program left running, its stdout and stderr read on threads of their own and kept whole, so
    that a test can wait for a line it printed (the order the test needs) and read the rest at its
    end."""

    def __init__(self, command):
        self.process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True)
        self.changed = threading.Condition()
        self.texts = {"out": "", "err": ""}
        self.readers = [threading.Thread(target=self._read, args=(name, stream), daemon=True)
                        for name, stream in (("out", self.process.stdout), ("err", self.process.stderr))]
        for reader in self.readers:
            reader.start()

    def _read(self, name, stream):
        for line in stream:
            with self.changed:
                self.texts[name] += line
                self.changed.notify_all()
        with self.changed:
            self.texts[name + " ended"] = True
            self.changed.notify_all()

    def wait_for_output(self, wanted, timeout=120):
        """Waits until the program's stdout holds wanted; fails with what it wrote when it ended or the
        time ran out first."""
        deadline = time.monotonic() + timeout
        with self.changed:
            while wanted not in self.texts["out"]:
                left = deadline - time.monotonic()
                if left <= 0 or self.texts.get("out ended"):
                    raise AssertionError("%r never came; the program wrote:\n%s%s" % (
                        wanted, self.texts["out"], self.texts["err"]))
                self.changed.wait(left)

    def finish(self, timeout=300):
        """Waits for the program's end; returns (exit status, stdout, stderr)."""
        code = self.process.wait(timeout=timeout)
        for reader in self.readers:
            reader.join(timeout=30)
        with self.changed:
            return code, self.texts["out"], self.texts["err"]

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
        self.finish(timeout=60)


class EventStream:
    """/events read on a thread of its own, kept whole."""

    def __init__(self, port):
        self.sock = socket.create_connection((HOST, port), timeout=60)
        self.sock.sendall(b"GET /events HTTP/1.1\r\nHost: node\r\nAccept: text/event-stream\r\n\r\n")
        self.text = b""
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        try:
            while True:
                chunk = self.sock.recv(4096)
                if not chunk:
                    return
                with self.lock:
                    self.text += chunk
        except OSError:
            return

    def wait_for(self, wanted, timeout=30):
        """True once the stream holds the bytes wanted, within timeout."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with self.lock:
                if wanted in self.text:
                    return True
            time.sleep(0.02)
        return False

    def events(self, name=None):
        """The data of every event so far (of the events called name, when given), in order."""
        with self.lock:
            text = self.text.decode("utf-8", "replace")
        found = []
        current = None
        for line in text.splitlines():
            if not line:
                current = None
            elif line.startswith("event: "):
                current = line[len("event: "):]
            elif line.startswith("data: ") and name in (None, current):
                found.append(json.loads(line[len("data: "):]))
        return found

    def wait_trial(self, state, timeout=60):
        """True once a "trial" event with that state has come, within timeout."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if any(t["state"] == state for t in self.events("trial")):
                return True
            time.sleep(0.05)
        return False

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()
        self.thread.join(timeout=10)


def _ephemeral_ports():
    """The range the kernel takes the local ports of outgoing connections from."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as ports:
            low, high = (int(n) for n in ports.read().split())
            return low, high
    except (OSError, ValueError):
        return 32768, 60999


def free_port():
    """A port free on HOST now, outside the range outgoing connections take theirs from: a vxhost
    that restarts on it (after a reset) finds it free again, where a port the kernel picked for it
    may meanwhile be the local end of any client's connection. Random, so that tests started at
    once rarely pick the same one (Node.start picks another when vxhost finds it taken)."""
    low, high = _ephemeral_ports()
    first, last = (10000, low - 1) if low - 1 - 10000 >= 1000 else (high + 1, 65535)
    for _ in range(200):
        port = random.randint(first, last)
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            try:
                s.bind((HOST, port))
                return port
            except OSError:
                continue
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind((HOST, 0))
        return s.getsockname()[1]


class Node:
    """A vxhost process serving one node directory on 127.0.0.1; its output goes to a log file."""

    def __init__(self, vxhost, node_dir, log_path, extra_args=()):
        self.vxhost = vxhost
        self.node_dir = node_dir
        self.log_path = log_path
        self.extra_args = list(extra_args)
        self.port = None
        self.process = None
        self.log_offset = 0
        # The process's environment; None: this one's.
        self.env = None

    def start(self, timeout=30.0, port=None):
        """Starts vxhost on port (a free one when None) and waits until it serves; a start that
        fails stops the process before it raises, so that no vxhost outlives a failed test. A free
        port that another test took meanwhile is given up for another (a few times)."""
        for attempt in range(5):
            try:
                return self._start(timeout, port)
            except AssertionError:
                if port is not None or attempt == 4 or "Cannot listen on" not in self.log_text(since_start=True):
                    raise

    def _start(self, timeout, port):
        self.port = port or free_port()
        with open(self.log_path, "a", encoding="utf-8") as log:
            self.log_offset = log.tell()
            # A session of its own, so that a kill reaches the restarted process after a reset too.
            self.process = subprocess.Popen(
                EMULATOR + [self.vxhost, "--node-dir", self.node_dir, "--port", str(self.port), "--bind", HOST]
                + self.extra_args,
                stdout=log, stderr=subprocess.STDOUT, start_new_session=True, env=self.env)
        try:
            self.wait_ready(timeout)
        except BaseException:
            self.kill()
            raise

    def wait_ready(self, timeout=30.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.process is not None and self.process.poll() is not None:
                raise AssertionError("vxhost exited with %s before it served; log:\n%s"
                                     % (self.process.returncode, self.log_text()[-4000:]))
            try:
                status, _ = self.get("info", timeout=2)
                if status == 200:
                    return
            except OSError:
                pass
            time.sleep(0.05)
        raise AssertionError("vxhost did not serve within %.0f s; log:\n%s" % (timeout, self.log_text()[-4000:]))

    def kill(self):
        """SIGKILL to the whole process group, then reap."""
        if self.process is None:
            return
        try:
            os.killpg(self.process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            pass
        # A restarted process of the same group may still be on its way out.
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                os.killpg(self.process.pid, 0)
            except ProcessLookupError:
                break
            time.sleep(0.02)
        self.process = None

    def stop(self, timeout=15.0):
        """SIGTERM and wait for a clean exit; returns the exit status."""
        if self.process is None:
            return None
        self.process.send_signal(signal.SIGTERM)
        try:
            return self.process.wait(timeout=timeout)
        finally:
            self.process = None

    def reset_waits(self):
        """How each node reset after a success ended, from vxhost's log: "fetch" when a client's
        status fetch ended the wait, "fallback" when the 30 s passed without one."""
        ends = []
        for line in self.log_text().splitlines():
            if "Node reset: a client fetched the final status" in line:
                ends.append("fetch")
            elif "Node reset: no client fetched the final status" in line:
                ends.append("fallback")
        return ends

    def log_text(self, since_start=False):
        with open(self.log_path, encoding="utf-8", errors="replace") as log:
            if since_start:
                log.seek(self.log_offset)
            return log.read()

    def connection(self, timeout=10):
        return http.client.HTTPConnection(HOST, self.port, timeout=timeout)

    def get(self, name, timeout=10, headers=None):
        conn = self.connection(timeout)
        try:
            conn.request("GET", API + name, headers=headers or {"Accept": "application/json"})
            reply = conn.getresponse()
            body = reply.read()
            return reply.status, json.loads(body) if body else None
        finally:
            conn.close()

    def document(self, name):
        status, body = self.get(name)
        if status != 200:
            raise AssertionError("GET %s answered %d: %s" % (name, status, body))
        return body

    def upload(self, package_path, skip_validation=None, timeout=120, field="package", headers=None):
        """POSTs the package as multipart/form-data, with headers added to the request's own;
        returns (HTTP status, JSON body or None)."""
        with open(package_path, "rb") as f:
            data = f.read()
        fields = []
        if skip_validation is not None:
            fields.append(("skipValidation", None, skip_validation if isinstance(skip_validation, str)
                           else ("true" if skip_validation else "false")))
        if field is not None:
            fields.append((field, os.path.basename(package_path), data))
        return self.post_multipart("commands/upgrade", fields, timeout, headers)

    def post_multipart(self, name, fields, timeout=120, headers=None):
        boundary = "e2e-" + uuid.uuid4().hex
        parts = []
        for field_name, file_name, value in fields:
            head = '--%s\r\nContent-Disposition: form-data; name="%s"' % (boundary, field_name)
            if file_name is not None:
                head += '; filename="%s"\r\nContent-Type: application/octet-stream' % file_name
            parts.append(head.encode() + b"\r\n\r\n" + (value if isinstance(value, bytes) else value.encode()) + b"\r\n")
        body = b"".join(parts) + ("--%s--\r\n" % boundary).encode()
        conn = self.connection(timeout)
        try:
            try:
                conn.request("POST", API + name, body=body,
                             headers=dict({"Content-Type": "multipart/form-data; boundary=" + boundary,
                                           "Accept": "application/json"}, **(headers or {})))
            except (BrokenPipeError, ConnectionResetError):
                # Refused from its headers (a second upload, a body over the limit): the server
                # answered and closed before it took the body; its answer is there to read.
                pass
            reply = conn.getresponse()
            text = reply.read()
            try:
                parsed = json.loads(text) if text else None
            except ValueError:
                parsed = None
            return reply.status, parsed
        finally:
            conn.close()

    def firmware_version(self):
        """The "Version" entry of the extended identity the node serves."""
        xml_text = self.document("upgradeInfo")["value"]["extendedId"]
        for prop in ET.fromstring(xml_text).iter("Property"):
            if prop.get("name") == "Version":
                return (prop.text or "").strip()
        return ""


def health_check(exit_code, seconds=0):
    """A health check script that prints a line naming its exit code, after seconds of sleep."""
    return "#!/bin/sh\n%secho \"health check: exit %d\"\nexit %d\n" % (
        "sleep %s\n" % seconds if seconds else "", exit_code, exit_code)


def make_payload(folder, version, files=2, size=64 * 1024, health=None):
    """A payload folder whose files depend on the version, so that each version is recognisable;
    with health (a script's text) it carries bin/health-check."""
    os.makedirs(os.path.join(folder, "bin"), exist_ok=True)
    if health is not None:
        path = os.path.join(folder, "bin", "health-check")
        with open(path, "w", encoding="utf-8") as f:
            f.write(health)
        os.chmod(path, 0o755)
    with open(os.path.join(folder, "bin", "firmware"), "w", encoding="utf-8") as f:
        f.write("#!/bin/sh\necho firmware %s\n" % version)
    for i in range(files):
        with open(os.path.join(folder, "blob%d.bin" % i), "wb") as f:
            seed = ("%s/%d" % (version, i)).encode()
            block = (seed * (4096 // len(seed) + 1))[:4096]
            remaining = size
            while remaining > 0:
                chunk = os.urandom(min(remaining, 1 << 20)) if size > 4096 else block[:remaining]
                f.write(chunk)
                remaining -= len(chunk)


def make_package(vxpkg, payload, out, version, fmt="tar.gz", key=None, controller="13", model="ZR-4000", tag="1"):
    args = [vxpkg, "create", payload, "-o", out, "--version", version, "--name", "e2e", "--model", model,
            "--controller", controller, "--tag", tag, "--format", fmt]
    if key:
        args += ["--sign", key]
    subprocess.run(EMULATOR + args, check=True, stdout=subprocess.DEVNULL)
    return out


def needs_reexec(test):
    """Skips a test that needs vxhost's reset by re-exec, which an emulated vxhost cannot do
    without binfmt_misc."""
    if EMULATOR:
        test.skipTest("vxhost runs under %s without binfmt_misc: no re-exec" % " ".join(EMULATOR))


def copy_node(template, dest, **settings):
    """A copy of the node template; settings (name=value) are set in its NodeSettings.xml."""
    shutil.copytree(template, dest)
    if settings:
        set_node_settings(dest, **settings)
    return dest


def set_node_settings(node_dir, **settings):
    """Sets elements of NodeSettings.xml (read by the node at its next start)."""
    path = os.path.join(node_dir, "NodeSettings.xml")
    tree = ET.parse(path)
    root = tree.getroot()
    for name, value in settings.items():
        element = root.find(name)
        if element is None:
            element = ET.SubElement(root, name)
        element.text = str(value)
    tree.write(path, encoding="utf-8", xml_declaration=True)


def trial(node):
    """The status document's trial, None on a node that runs no trials."""
    return node.document("upgradeStatus")["value"].get("trial")


def wait_for(what, condition, timeout=120.0, interval=0.05):
    """Polls condition() until it returns something true and returns that; fails after timeout."""
    deadline = time.monotonic() + timeout
    last = None
    while time.monotonic() < deadline:
        try:
            last = condition()
        except (OSError, AssertionError, ValueError) as error:
            last = error
        if last and not isinstance(last, Exception):
            return last
        time.sleep(interval)
    raise AssertionError("%s: not within %.0f s (last: %r)" % (what, timeout, last))


def active_slot(node_dir):
    try:
        with open(os.path.join(node_dir, "Firmware", "Active"), encoding="utf-8") as f:
            slot = f.read().strip()
    except FileNotFoundError:
        return None
    return slot if slot in ("A", "B") else None


def slot_version(node_dir, slot):
    root = ET.parse(os.path.join(node_dir, "Firmware", slot, "Slot.xml")).getroot()
    return (root.findtext("Version") or "").strip()


def settings_version(node_dir):
    try:
        root = ET.parse(os.path.join(node_dir, "NodeSettings.xml")).getroot()
    except FileNotFoundError:
        return "1.0.0.0"
    return (root.findtext("AppVersion") or "1.0.0.0").strip()


def running_version(node_dir):
    slot = active_slot(node_dir)
    return slot_version(node_dir, slot) if slot else settings_version(node_dir)


def same_tree(slot_dir, payload_dir, ignore=("Slot.xml", "Manifest")):
    """True when the slot holds exactly the payload's files with the same bytes (besides the slot's
    own record, the manifest and the package's appinfo)."""
    def files(root, skip):
        found = {}
        for base, _, names in os.walk(root):
            for name in names:
                rel = os.path.relpath(os.path.join(base, name), root)
                if rel not in skip and not (skip and rel.endswith("-appinfo.xml")):
                    found[rel] = os.path.join(base, name)
        return found
    slot_files = files(slot_dir, ignore)
    payload_files = files(payload_dir, ())
    if set(slot_files) != set(payload_files):
        return False
    for rel, path in slot_files.items():
        with open(path, "rb") as a, open(payload_files[rel], "rb") as b:
            if a.read() != b.read():
                return False
    return True


def read_status_file(node_dir):
    """The upgrade status record as a dict, None without a file; raises when it does not parse."""
    path = os.path.join(node_dir, "UpgradeStatus.xml")
    if not os.path.exists(path):
        return None
    root = ET.parse(path).getroot()
    record = {child.tag: (child.text or "").strip() for child in root}
    for needed in ("Status_Message", "Reboot_Required", "Upgrade_Succeeded"):
        if needed not in record:
            raise AssertionError("UpgradeStatus.xml lacks %s: %s" % (needed, record))
    return record


# A multipart upload sent piece by piece.
BOUNDARY = "e2e-upload-boundary"


def form_head(file_name):
    return ('--%s\r\nContent-Disposition: form-data; name="package"; filename="%s"\r\n'
            'Content-Type: application/octet-stream\r\n\r\n' % (BOUNDARY, file_name)).encode()


FORM_TAIL = ("\r\n--%s--\r\n" % BOUNDARY).encode()


class PartialUpload:
    """An upload whose body is sent piece by piece, so that a test decides how much of it the node
    has before it looks at the answer or the status."""

    def __init__(self, node, body_length, language="en", client="e2e-test"):
        self.conn = http.client.HTTPConnection(HOST, node.port, timeout=30)
        self.conn.putrequest("POST", API + "commands/upgrade")
        for name, value in (("Content-Type", "multipart/form-data; boundary=" + BOUNDARY),
                            ("Content-Length", str(body_length)), ("Accept", "application/json"),
                            ("Accept-Language", language), ("X-Vx-Client", client)):
            self.conn.putheader(name, value)
        self.conn.endheaders()

    def send(self, data):
        self.conn.send(data)

    def answer(self):
        reply = self.conn.getresponse()
        return reply.status, json.loads(reply.read() or b"null")

    def close(self):
        self.conn.close()
