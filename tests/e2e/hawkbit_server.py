"""Eclipse hawkBit's update server for the tests: the monolith jar from Maven Central (fetched by
scripts/setup into a cache outside the checkout), started on 127.0.0.1 at a port of the test's
choosing with its embedded H2 database and no message broker, the admin's credentials set as
settings, then configured through its Management API (target tokens on, polling every second) and
stopped on every path (its whole process group). With a small client of the Management API."""

import base64
import glob
import json
import os
import re
import secrets
import signal
import subprocess
import time
import urllib.error
import urllib.request
import uuid

HOST = "127.0.0.1"
VERSION = "1.2.1"
JAR = os.environ.get("VX_HAWKBIT_JAR", "/var/cache/vx-hawkbit/hawkbit-update-server-%s.jar" % VERSION)
# hawkBit 1.2 is built for Java 25.
JAVA_MAJOR = 25
TENANT = "DEFAULT"


def _java_major(java):
    try:
        out = subprocess.run([java, "-version"], capture_output=True, text=True, timeout=30).stderr
    except (OSError, subprocess.TimeoutExpired):
        return 0
    m = re.search(r'version "(\d+)', out)
    return int(m.group(1)) if m else 0


def find_java():
    """A java of at least JAVA_MAJOR: VX_HAWKBIT_JAVA, else one of the machine's JDKs; None if none."""
    candidates = [os.environ.get("VX_HAWKBIT_JAVA", "")] + sorted(glob.glob("/usr/lib/jvm/*/bin/java"), reverse=True)
    for java in candidates:
        if java and os.access(java, os.X_OK) and _java_major(java) >= JAVA_MAJOR:
            return java
    return None


def missing():
    """Why hawkBit cannot run here ("" when it can)."""
    if not os.path.exists(JAR):
        return "no hawkBit jar at %s (scripts/setup fetches it with mvn)" % JAR
    if find_java() is None:
        return "no Java %d or newer for hawkBit %s" % (JAVA_MAJOR, VERSION)
    return ""


class HawkbitError(AssertionError):
    pass


class Hawkbit:
    """One hawkBit process and its Management API. start() returns once it answers and is
    configured; stop() ends the process group (also after a failed start)."""

    def __init__(self, work_dir, port):
        self.work_dir = work_dir
        self.port = port
        self.user = "admin"
        self.password = secrets.token_hex(12)
        self.process = None
        self.log_path = os.path.join(work_dir, "hawkbit.log")
        self.started_in = None

    @property
    def url(self):
        return "http://%s:%d" % (HOST, self.port)

    def command(self):
        return [find_java(), "-Xmx1g", "-XX:TieredStopAtLevel=1", "-jar", JAR,
                "--server.address=" + HOST, "--server.port=%d" % self.port,
                # The admin of the default tenant, set here rather than left to the jar's own default.
                "--hawkbit.security.user.admin.tenant=" + TENANT,
                "--hawkbit.security.user.admin.password={noop}" + self.password,
                "--hawkbit.security.user.admin.roles=TENANT_ADMIN",
                # The tenant's polling time may then be set as low as one second.
                "--hawkbit.controller.minPollingTime=00:00:01",
                # The jar's embedded H2 in memory (its default), artifacts in the work folder, no broker.
                "--org.eclipse.hawkbit.repository.file.path=" + os.path.join(self.work_dir, "artifacts"),
                "--hawkbit.dmf.enabled=false", "--hawkbit.events.remote.enabled=false",
                "--spring.autoconfigure.exclude=org.springframework.boot.autoconfigure.amqp.RabbitAutoConfiguration"]

    def start(self, timeout=120):
        started = time.monotonic()
        with open(self.log_path, "a", encoding="utf-8") as log:
            self.process = subprocess.Popen(self.command(), cwd=self.work_dir, stdin=subprocess.DEVNULL, stdout=log,
                                            stderr=subprocess.STDOUT, start_new_session=True)
        try:
            deadline = started + timeout
            while True:
                if self.process.poll() is not None:
                    raise HawkbitError("hawkBit exited with %s before it answered:\n%s"
                                       % (self.process.returncode, self.log_tail()))
                try:
                    if self.request("GET", "/rest/v1/system/configs/pollingTime", timeout=5)[0] == 200:
                        break
                except OSError:
                    pass
                if time.monotonic() > deadline:
                    raise HawkbitError("hawkBit did not answer within %d s:\n%s" % (timeout, self.log_tail()))
                time.sleep(0.2)
            self.started_in = time.monotonic() - started
            self.configure()
        except BaseException:
            self.stop()
            raise
        return self

    def configure(self):
        for key, value in (("authentication.targettoken.enabled", True), ("pollingTime", "00:00:01")):
            self.call("PUT", "/rest/v1/system/configs/" + key, {"value": value})
            read = self.call("GET", "/rest/v1/system/configs/" + key)
            if read.get("value") != value:
                raise HawkbitError("hawkBit kept %s = %r, not %r" % (key, read.get("value"), value))

    def stop(self):
        if self.process is None:
            return
        try:
            os.killpg(self.process.pid, signal.SIGTERM)
            self.process.wait(timeout=20)
        except ProcessLookupError:
            pass
        except subprocess.TimeoutExpired:
            os.killpg(self.process.pid, signal.SIGKILL)
            self.process.wait(timeout=20)
        self.process = None

    def log_tail(self, size=4000):
        try:
            with open(self.log_path, encoding="utf-8", errors="replace") as f:
                return f.read()[-size:]
        except OSError:
            return ""

    # ---- the Management API ---------------------------------------------------------------------

    def request(self, method, path, body=None, content_type="application/json", timeout=30):
        """(HTTP status, parsed JSON or None) of one request with the admin's credentials."""
        data = None
        headers = {"Accept": "application/json",
                   "Authorization": "Basic " + base64.b64encode(
                       ("%s:%s" % (self.user, self.password)).encode()).decode()}
        if body is not None:
            data = body if isinstance(body, bytes) else json.dumps(body).encode()
            headers["Content-Type"] = content_type
        req = urllib.request.Request(self.url + path, data=data, method=method, headers=headers)
        try:
            with urllib.request.urlopen(req, timeout=timeout) as reply:
                status, text = reply.status, reply.read()
        except urllib.error.HTTPError as e:
            status, text = e.code, e.read()
        try:
            parsed = json.loads(text) if text else None
        except ValueError:
            parsed = text.decode("utf-8", "replace")
        return status, parsed

    def call(self, method, path, body=None, **kw):
        status, parsed = self.request(method, path, body, **kw)
        if status >= 300:
            raise HawkbitError("%s %s answered %d: %s" % (method, path, status, parsed))
        return parsed

    def software_module(self, name, version, filename, data):
        """A module of type os carrying one artifact; returns its id."""
        module = self.call("POST", "/rest/v1/softwaremodules", [{"name": name, "version": version, "type": "os"}])[0]
        boundary = "vx-" + uuid.uuid4().hex
        body = (("--%s\r\nContent-Disposition: form-data; name=\"file\"; filename=\"%s\"\r\n"
                 "Content-Type: application/octet-stream\r\n\r\n" % (boundary, filename)).encode()
                + data + ("\r\n--%s--\r\n" % boundary).encode())
        self.call("POST", "/rest/v1/softwaremodules/%d/artifacts" % module["id"], body,
                  content_type="multipart/form-data; boundary=" + boundary)
        return module["id"]

    def distribution_set(self, name, version, filename, data):
        """A distribution set of one module with one artifact (the node's one-artifact rule)."""
        module = self.software_module(name, version, filename, data)
        return self.call("POST", "/rest/v1/distributionsets",
                         [{"name": name, "version": version, "type": "os", "modules": [{"id": module}]}])[0]["id"]

    def target(self, controller_id, token):
        self.call("POST", "/rest/v1/targets", [{"controllerId": controller_id, "name": controller_id,
                                                "securityToken": token}])

    def assign(self, set_id, controller_ids, kind="forced", window=None):
        """Assigns the set; returns {controller id: action id}."""
        entries = []
        for cid in controller_ids:
            entry = {"id": cid, "type": kind}
            if window is not None:
                entry["maintenanceWindow"] = window
            entries.append(entry)
        self.call("POST", "/rest/v1/distributionsets/%d/assignedTargets" % set_id, entries)
        return {cid: self.actions(cid)[0]["id"] for cid in controller_ids}

    def actions(self, controller_id):
        """The target's actions, newest first."""
        return self.call("GET", "/rest/v1/targets/%s/actions?sort=id:DESC&limit=50" % controller_id)["content"]

    def action(self, controller_id, action_id):
        return self.call("GET", "/rest/v1/targets/%s/actions/%d" % (controller_id, action_id))

    def action_statuses(self, controller_id, action_id):
        """The action's status entries, oldest first: [(type, [messages])]."""
        content = self.call("GET", "/rest/v1/targets/%s/actions/%d/status?limit=500&sort=id:ASC"
                            % (controller_id, action_id))["content"]
        return [(s["type"], s.get("messages", [])) for s in sorted(content, key=lambda s: s["id"])]

    def cancel(self, controller_id, action_id, force=False):
        self.call("DELETE", "/rest/v1/targets/%s/actions/%d" % (controller_id, action_id))
        if force:
            self.call("DELETE", "/rest/v1/targets/%s/actions/%d?force=true" % (controller_id, action_id))

    def rollout(self, name, set_id, target_filter, groups, success_percent=100, error_percent=1):
        """A rollout over the targets the filter finds, in groups; a group that reaches
        success_percent starts the next, one that reaches error_percent pauses the rollout.
        Returns its id once it is ready to start."""
        rollout = self.call("POST", "/rest/v1/rollouts", {
            "name": name, "distributionSetId": set_id, "targetFilterQuery": target_filter,
            "amountGroups": groups, "type": "forced",
            "successCondition": {"condition": "THRESHOLD", "expression": str(success_percent)},
            "successAction": {"action": "NEXTGROUP", "expression": ""},
            "errorCondition": {"condition": "THRESHOLD", "expression": str(error_percent)},
            "errorAction": {"action": "PAUSE", "expression": ""}})
        self.wait("rollout %s ready" % name, lambda: self.call("GET", "/rest/v1/rollouts/%d" % rollout["id"])
                  ["status"] == "ready", 60)
        return rollout["id"]

    def start_rollout(self, rollout_id):
        self.call("POST", "/rest/v1/rollouts/%d/start" % rollout_id)

    def rollout_state(self, rollout_id):
        return self.call("GET", "/rest/v1/rollouts/%d" % rollout_id)

    def rollout_groups(self, rollout_id):
        """[(group name, status)] in the rollout's order."""
        content = self.call("GET", "/rest/v1/rollouts/%d/deploygroups?limit=100" % rollout_id)["content"]
        return [(g["name"], g["status"]) for g in sorted(content, key=lambda g: g["id"])]

    def group_targets(self, rollout_id):
        """[[controller ids of group 1], [of group 2], ...]."""
        groups = self.call("GET", "/rest/v1/rollouts/%d/deploygroups?limit=100" % rollout_id)["content"]
        return [[t["controllerId"] for t in self.call(
            "GET", "/rest/v1/rollouts/%d/deploygroups/%d/targets?limit=500" % (rollout_id, g["id"]))["content"]]
                for g in sorted(groups, key=lambda g: g["id"])]

    @staticmethod
    def wait(what, condition, timeout):
        deadline = time.monotonic() + timeout
        last = None
        while time.monotonic() < deadline:
            last = condition()
            if last:
                return last
            time.sleep(0.25)
        raise HawkbitError("%s: not within %d s (last: %r)" % (what, timeout, last))
