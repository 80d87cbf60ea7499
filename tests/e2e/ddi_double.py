"""A fleet-update server double that speaks the Direct Device Integration (DDI) API of Eclipse hawkBit
as its documentation and OpenAPI description publish it, with the standard library only, on
127.0.0.1. It records every request and can misbehave on purpose (errors, garbage, stalls, a cut
download, a wrong hash, a refused token), which the real server does not do on demand.

It keeps hawkBit's rules, as hawkBit's server (1.2.1, run by hawkbit_test.py) keeps them:
  - a closed maintenance window is announced as "update": "skip" beside "maintenanceWindow":
    "unavailable"; "downloaded" ends only a download-only action;
  - a cancel is answered on cancelAction/{id}/feedback: "closed" with "success" or "none" ends it
    (canceled), "rejected" or "closed" with "failure" puts the action back to running, anything
    else ("canceled" among them) is kept as a warning and the action stays canceling; feedback
    there for an action that is not canceling is 405;
  - feedback to an action that has ended (closed, canceled, force-quit) is 410 Gone, and its
    deploymentBase is 404;
  - artifacts are offered as "download-http" only, unless the double serves https;
  - as servers up to 0.3.0M7 do (require_id), feedback whose body has no "id" equal to the
    action's is 404.

Resources (under /{tenant}/controller/v1/{controllerId}):
  GET  .                                   controller base: polling sleep and links
  GET  deploymentBase/{actionId}           the deployment: chunks, artifacts, hashes, modes
  POST deploymentBase/{actionId}/feedback  execution, result (finished, progress), details
  GET  cancelAction/{actionId}             {"id", "cancelAction": {"stopId"}}
  POST cancelAction/{actionId}/feedback
  PUT  configData                          {"mode", "data"}
  GET  installedBase/{actionId}
  GET  softwaremodules/{module}/artifacts/{file}   the artifact, with Range support
"""

import hashlib
import http.server
import json
import re
import socketserver
import ssl
import sys
import threading
import time

EXECUTIONS = {"closed", "proceeding", "canceled", "scheduled", "rejected", "resumed", "downloaded", "download"}
FINISHED = {"success", "failure", "none"}


class Action:
    def __init__(self, action_id, artifact, filename, version, download="forced", update="forced",
                 window=None, sha256=None, download_only=False):
        self.id = str(action_id)
        self.download_only = download_only
        self.artifact = artifact
        self.filename = filename
        self.version = version
        self.download = download
        self.update = update
        self.window = window
        self.sha256 = sha256 or hashlib.sha256(artifact).hexdigest()


class Target:
    """One controller's view: its actions, its feedback and what the server asks of it."""

    def __init__(self, controller_id):
        self.id = controller_id
        self.actions = {}          # id -> Action
        self.open = []             # action ids not closed, oldest first
        self.closed = {}           # action id -> final feedback status
        self.feedback = {}         # action id -> [status dicts in order]
        self.cancel_feedback = {}  # action id -> [status dicts]
        self.cancel_requested = set()  # action ids canceling
        self.warnings = {}             # action id -> cancel feedback kept as a warning
        self.config_wanted = True
        self.config_data = None

    def close(self, action, status):
        self.closed[action.id] = status
        if action.id in self.open:
            self.open.remove(action.id)

    def feedback_received(self, action, status):
        """Keeps a deployment's feedback (the double's lock held); False when the action had ended
        before it came (it is not kept then: 410)."""
        if action.id in self.closed:
            return False
        self.feedback.setdefault(action.id, []).append(status)
        finished = status["result"]["finished"]
        closing = status["execution"] == "closed" or (status["execution"] == "downloaded" and action.download_only)
        if closing and finished in ("success", "failure"):
            self.close(action, status)
            self.cancel_requested.discard(action.id)
            self.config_wanted = self.config_wanted or finished == "success"
        return True

    def cancel_feedback_received(self, action, status):
        """Keeps the answer to a cancel (the double's lock held); False when the action is not
        canceling (405)."""
        if action.id not in self.cancel_requested:
            return False
        self.cancel_feedback.setdefault(action.id, []).append(status)
        execution, finished = status["execution"], status["result"]["finished"]
        if execution == "closed" and finished in ("success", "none"):
            self.cancel_requested.discard(action.id)
            self.close(action, status)
        elif execution == "rejected" or (execution == "closed" and finished == "failure"):
            self.cancel_requested.discard(action.id)
        else:
            self.warnings.setdefault(action.id, []).append(status)
        return True


class DdiDouble:
    """The server. Misbehaviour switches (each applies to every controller unless a set of ids is given):
    fail_status: answer the controller base with this HTTP status; garbage: answer it with bytes that are not
    JSON; stall: hold controller-base requests until release_stall(); cut_once: a download stops halfway once
    per controller (a closed connection); token: the TargetToken every request must carry."""

    def __init__(self, tenant="DEFAULT", sleep="00:00:01", tls=None, token=None, gateway_token=None,
                 require_id=True):
        self.tenant = tenant
        self.require_id = require_id
        self.sleep = sleep
        self.tls = tls
        self.token = token
        self.gateway_token = gateway_token
        self.lock = threading.Condition()
        self.targets = {}
        self.requests = []
        self.next_action = 1
        self.fail_status = None
        self.garbage = False
        self.stall = threading.Event()
        self.stall.set()
        self.stalled = 0
        self.cut_once = set()
        self.cut_done = set()
        self.download_gate = None
        # Set to an Event: a download sends half of its range, then trickles the rest a byte at a
        # time until the Event is set; held counts such ranges.
        self.trickle_gate = None
        self.held = 0
        self.server = None
        self.thread = None

    # ---- control ---------------------------------------------------------------------------------

    def start(self):
        double = self

        class Handler(DdiHandler):
            server_double = double

        self.server = ThreadingServer(("127.0.0.1", 0), Handler)
        if self.tls:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(self.tls[0], self.tls[1])
            self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
        self._port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, name="ddi-double", daemon=True)
        self.thread.start()
        return self

    def stop(self):
        self.stall.set()
        if self.download_gate is not None:
            self.download_gate.set()
        if self.trickle_gate is not None:
            self.trickle_gate.set()
        if self.server is not None:
            self.server.shutdown()
            self.server.server_close()
            self.server = None

    @property
    def port(self):
        return self._port

    @property
    def url(self):
        return "%s://127.0.0.1:%d" % ("https" if self.tls else "http", self.port)

    def target(self, controller_id):
        with self.lock:
            if controller_id not in self.targets:
                self.targets[controller_id] = Target(controller_id)
            return self.targets[controller_id]

    def deploy(self, controller_ids, artifact, version, filename="package.tar.gz", **modes):
        """One action per controller for the artifact; returns {controller id: action id}."""
        ids = {}
        with self.lock:
            for cid in controller_ids:
                action = Action(self.next_action, artifact, filename, version, **modes)
                self.next_action += 1
                t = self.targets.setdefault(cid, Target(cid))
                t.actions[action.id] = action
                t.open.append(action.id)
                ids[cid] = action.id
        return ids

    def cancel(self, controller_id, action_id):
        with self.lock:
            t = self.targets[controller_id]
            if str(action_id) in t.open:
                t.cancel_requested.add(str(action_id))

    def force_quit(self, controller_id, action_id):
        """The operator's force-quit: the action ends (canceled) whatever the target says."""
        with self.lock:
            t = self.targets[controller_id]
            action = t.actions[str(action_id)]
            t.cancel_requested.discard(action.id)
            t.close(action, {"execution": "closed", "result": {"finished": "none"}, "details": ["force-quit"]})
            self.lock.notify_all()

    def set_window(self, controller_id, action_id, window):
        with self.lock:
            self.targets[controller_id].actions[str(action_id)].window = window

    def release_stall(self):
        self.stall.set()

    def wait_for(self, predicate, timeout):
        """Waits until predicate() (called with the lock held) is true; False after timeout."""
        deadline = time.monotonic() + timeout
        with self.lock:
            while not predicate():
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self.lock.wait(min(left, 0.5))
            return True

    def closed(self, controller_id, action_id):
        with self.lock:
            t = self.targets.get(controller_id)
            return t.closed.get(str(action_id)) if t else None

    def feedback(self, controller_id, action_id):
        with self.lock:
            t = self.targets.get(controller_id)
            return list(t.feedback.get(str(action_id), [])) if t else []

    def requests_of(self, controller_id, kind=None):
        with self.lock:
            return [r for r in self.requests if r["controller"] == controller_id and (kind is None or r["kind"] == kind)]

    # ---- the API ---------------------------------------------------------------------------------

    def record(self, entry):
        with self.lock:
            self.requests.append(entry)
            self.lock.notify_all()

    def authorized(self, header):
        if self.token is None and self.gateway_token is None:
            return True
        if self.token is not None and header == "TargetToken " + self.token:
            return True
        return self.gateway_token is not None and header == "GatewayToken " + self.gateway_token

    def base_document(self, base, t):
        links = {}
        with self.lock:
            cancel = next((a for a in t.open if a in t.cancel_requested), None)
            if cancel is not None:
                links["cancelAction"] = {"href": "%s/cancelAction/%s" % (base, cancel)}
            elif t.open:
                action = t.actions[t.open[0]]
                links["deploymentBase"] = {"href": "%s/deploymentBase/%s?c=%d" % (
                    base, action.id, hash((action.id, action.window)) & 0xFFFFFFF)}
            if t.config_wanted:
                links["configData"] = {"href": "%s/configData" % base}
            if t.closed:
                last = list(t.closed)[-1]
                links["installedBase"] = {"href": "%s/installedBase/%s" % (base, last)}
        return {"config": {"polling": {"sleep": self.sleep}}, "_links": links}

    def deployment_document(self, base, action):
        artifact_url = "%s/softwaremodules/%s/artifacts/%s" % (base, action.id, action.filename)
        links = {"download-http": {"href": artifact_url}}
        if self.tls:
            links["download"] = {"href": artifact_url}
        update = action.update
        if action.download_only or action.window == "unavailable":
            update = "skip"
        deployment = {
            "download": action.download,
            "update": update,
            "chunks": [{
                "part": "os",
                "version": action.version,
                "name": "firmware",
                "artifacts": [{
                    "filename": action.filename,
                    "hashes": {"sha1": hashlib.sha1(action.artifact).hexdigest(),
                               "md5": hashlib.md5(action.artifact).hexdigest(),
                               "sha256": action.sha256},
                    "size": len(action.artifact),
                    "_links": links,
                }],
            }],
        }
        if action.window is not None:
            deployment["maintenanceWindow"] = action.window
        return {"id": action.id, "deployment": deployment,
                "actionHistory": {"status": "RUNNING", "messages": []}}


def check_feedback(body):
    """The feedback document as the API defines it; returns the status object or raises ValueError."""
    status = body.get("status") if isinstance(body, dict) else None
    if not isinstance(status, dict):
        raise ValueError("no status")
    if status.get("execution") not in EXECUTIONS:
        raise ValueError("execution %r" % status.get("execution"))
    result = status.get("result")
    if not isinstance(result, dict) or result.get("finished") not in FINISHED:
        raise ValueError("result %r" % result)
    progress = result.get("progress")
    if progress is not None:
        if not (isinstance(progress, dict) and isinstance(progress.get("cnt"), int)
                and (progress.get("of") is None or isinstance(progress.get("of"), int))):
            raise ValueError("progress %r" % progress)
    details = status.get("details", [])
    if not isinstance(details, list) or not all(isinstance(d, str) for d in details):
        raise ValueError("details %r" % details)
    return status


class ThreadingServer(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        # A client that goes away mid-request (a killed node, a refused TLS handshake) is no error
        # of the double's.
        if not isinstance(sys.exc_info()[1], (ConnectionError, ssl.SSLError, TimeoutError)):
            super().handle_error(request, client_address)


PATH = re.compile(r"^/(?P<tenant>[^/]+)/controller/v1/(?P<cid>[^/?]+)(?P<rest>/[^?]*)?(?:\?.*)?$")


class DdiHandler(http.server.BaseHTTPRequestHandler):
    server_double = None
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send_json(self, code, document):
        body = json.dumps(document).encode()
        self.send_response(code)
        self.send_header("Content-Type", "application/hal+json;charset=UTF-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def send_empty(self, code):
        self.send_response(code)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def handle_any(self, method):
        d = self.server_double
        body = self.read_body() if method in ("POST", "PUT") else b""
        m = PATH.match(self.path)
        entry = {"method": method, "path": self.path, "time": time.time(),
                 "authorization": self.headers.get("Authorization"), "controller": m.group("cid") if m else None,
                 "kind": None, "body": None, "range": self.headers.get("Range")}
        if body:
            try:
                entry["body"] = json.loads(body)
            except ValueError:
                entry["body"] = body.decode("utf-8", "replace")
        if not m or m.group("tenant") != d.tenant:
            entry["kind"] = "unknown"
            d.record(entry)
            return self.send_json(404, {"errorCode": "hawkbit.server.error.repo.entitiyNotFound",
                                        "message": "no such resource"})
        cid = m.group("cid")
        rest = m.group("rest") or ""
        base = "%s/%s/controller/v1/%s" % (d.url, d.tenant, cid)
        if not d.authorized(entry["authorization"]):
            entry["kind"] = "refused"
            d.record(entry)
            return self.send_empty(401)
        t = d.target(cid)
        if rest in ("", "/") and method == "GET":
            entry["kind"] = "base"
            d.record(entry)
            if d.fail_status:
                return self.send_json(d.fail_status, {"message": "server error"})
            if d.garbage:
                junk = b"{\"config\": {\"polling\": [garbage"
                self.send_response(200)
                self.send_header("Content-Type", "application/hal+json")
                self.send_header("Content-Length", str(len(junk)))
                self.end_headers()
                self.wfile.write(junk)
                return None
            if not d.stall.is_set():
                with d.lock:
                    d.stalled += 1
                    d.lock.notify_all()
                d.stall.wait()
            return self.send_json(200, d.base_document(base, t))
        parts = rest.strip("/").split("/")
        with d.lock:
            action = t.actions.get(parts[1]) if len(parts) > 1 else None
        if parts[0] == "deploymentBase" and action is not None and len(parts) == 2 and method == "GET":
            entry["kind"] = "deployment"
            d.record(entry)
            with d.lock:
                ended = action.id in t.closed
            if ended:
                return self.send_json(404, {"errorCode": "hawkbit.server.error.repo.entitiyNotFound",
                                            "message": "action %s is not active" % action.id})
            return self.send_json(200, d.deployment_document(base, action))
        if parts[0] in ("deploymentBase", "cancelAction") and action is not None and parts[2:] == ["feedback"] \
                and method == "POST":
            # The two feedback resources take the same document; what it changes differs.
            cancel = parts[0] == "cancelAction"
            entry["kind"] = "cancelFeedback" if cancel else "feedback"
            try:
                status = check_feedback(entry["body"])
            except ValueError as e:
                entry["invalid"] = str(e)
                d.record(entry)
                return self.send_json(400, {"message": "invalid feedback: %s" % e})
            if d.require_id and str(entry["body"].get("id")) != action.id:
                entry["no_id"] = True
                d.record(entry)
                return self.send_json(404, {"errorCode": "hawkbit.server.error.repo.entitiyNotFound",
                                            "message": "no action %r for this target" % entry["body"].get("id")})
            with d.lock:
                taken = (t.cancel_feedback_received if cancel else t.feedback_received)(action, status)
            if not taken:
                entry["refused"] = 405 if cancel else 410
                d.record(entry)
                return self.send_json(entry["refused"], {"message": "the action is not %s" % (
                    "canceling" if cancel else "active")})
            d.record(entry)
            return self.send_empty(200)
        if parts[0] == "cancelAction" and action is not None and len(parts) == 2 and method == "GET":
            entry["kind"] = "cancel"
            d.record(entry)
            return self.send_json(200, {"id": action.id, "cancelAction": {"stopId": action.id}})
        if parts == ["configData"] and method == "PUT":
            entry["kind"] = "config"
            body = entry["body"]
            if not (isinstance(body, dict) and isinstance(body.get("data"), dict)
                    and body.get("mode", "merge") in ("merge", "replace", "remove")):
                d.record(entry)
                return self.send_json(400, {"message": "invalid config data"})
            with d.lock:
                t.config_data = body["data"]
                t.config_wanted = False
            d.record(entry)
            return self.send_empty(200)
        if parts[0] == "installedBase" and action is not None and method == "GET":
            entry["kind"] = "installed"
            d.record(entry)
            return self.send_json(200, d.deployment_document(base, action))
        if parts[0] == "softwaremodules" and action is not None and len(parts) == 4 and method in ("GET", "HEAD"):
            entry["kind"] = "download"
            d.record(entry)
            return self.send_artifact(d, cid, action, method)
        entry["kind"] = "unknown"
        d.record(entry)
        return self.send_json(404, {"message": "no such resource"})

    def send_artifact(self, d, cid, action, method):
        data = action.artifact
        start, end = 0, len(data) - 1
        ranged = self.headers.get("Range")
        if ranged:
            m = re.match(r"^bytes=(\d+)-(\d*)$", ranged)
            if not m or int(m.group(1)) >= len(data):
                self.send_response(416)
                self.send_header("Content-Range", "bytes */%d" % len(data))
                self.send_header("Content-Length", "0")
                self.end_headers()
                return None
            start = int(m.group(1))
            if m.group(2):
                end = min(int(m.group(2)), len(data) - 1)
        self.send_response(206 if ranged else 200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(end - start + 1))
        if ranged:
            self.send_header("Content-Range", "bytes %d-%d/%d" % (start, end, len(data)))
        self.send_header("Accept-Ranges", "bytes")
        self.end_headers()
        if method == "HEAD":
            return None
        if d.download_gate is not None:
            d.download_gate.wait()
        with d.lock:
            cut = cid in d.cut_once and cid not in d.cut_done
            if cut:
                d.cut_done.add(cid)
        if d.trickle_gate is not None:
            # A slow link: half at once, then a byte now and then (never a stall), until released.
            half = start + (end - start + 1) // 2
            self.wfile.write(data[start:half])
            self.wfile.flush()
            with d.lock:
                d.held += 1
                d.lock.notify_all()
            start = half
            while start < end and not d.trickle_gate.wait(0.2):
                self.wfile.write(data[start:start + 1])
                self.wfile.flush()
                start += 1
        if cut:
            # Half of what was asked for, then the connection ends.
            half = start + (end - start + 1) // 2
            self.wfile.write(data[start:half])
            self.wfile.flush()
            self.close_connection = True
            self.connection.shutdown(2)
            return None
        self.wfile.write(data[start:end + 1])
        return None

    def do_GET(self):
        self.handle_any("GET")

    def do_HEAD(self):
        self.handle_any("HEAD")

    def do_POST(self):
        self.handle_any("POST")

    def do_PUT(self):
        self.handle_any("PUT")
