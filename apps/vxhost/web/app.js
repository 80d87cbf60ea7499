// Node page: identity, extended identity and firmware upgrade over the node's public REST resources
// and its event stream. Plain script, no framework; the texts of the server's documents (option
// texts, refusal messages) come translated from the server, the page's own from TEXTS.
"use strict";

const API = "/internal/platform/";
// Status fetches while an attempt runs, and after its success until the node goes away: the node
// resets once a client has fetched the final status, so fetching often brings it back quickly.
const POLL_MS = 200;
const RECONNECT_MS = 1000;
const RESTART_SLOW_MS = 180000;

const TEXTS = {
  en: {
    title: "Vision accelerator node",
    identity: "Identity",
    extendedIdentity: "Extended identity",
    upgrade: "Firmware upgrade",
    fleetServer: "Fleet server",
    fleetRunning: "A fleet deployment (action %s) is running: this node takes no upload until it has ended.",
    dropHint: "Choose an upgrade package or drop it here",
    skipValidation: "Skip validation (install even if the package does not fit this node)",
    start: "Upload and install",
    uploadProgress: "Upload",
    installProgress: "Installation",
    log: "Upgrade log",
    events: "Node messages",
    online: "online",
    offline: "unreachable",
    connecting: "connecting",
    restarting: "restarting",
    state_idle: "No upgrade has run since the node started",
    state_checking: "Checking the package…",
    state_running: "Upgrade is running",
    state_succeeded: "Upgrade installed",
    state_failed: "Upgrade failed",
    state_restarting: "Restarting into the new firmware…",
    state_unreachable: "Node unreachable",
    uploading: "Uploading the package…",
    checking: "The node checks the package…",
    refused: "The node refused the package.",
    uploadFailed: "The upload failed: the connection to the node was lost.",
    banner: "The node cannot be reached. The page shows what it last knew and reconnects by itself.",
    waitingRestart: "Upgrade installed. Waiting for the node to restart… ",
    seconds: " s",
    back: "The node is back and runs firmware ",
    backAfter: " (restarted in ",
    restartSlow: "The node has not come back yet. Check its power and network; the page keeps trying.",
    failed: "The upgrade failed. See the upgrade log.",
    logCurrent: "Lines of the current attempt",
    logEarlier: "Lines of an earlier attempt (kept until a new attempt passes its checks)",
    logEmpty: "No upgrade attempt has logged anything yet",
    previousUpgrade: "Previous upgrade: ",
    outcome_succeeded: "succeeded",
    outcome_failed: "failed",
    outcome_none: "none recorded",
    outcome_unreadable: "its record cannot be read",
    attemptEnded_succeeded: "The upgrade finished successfully.",
    attemptEnded_failed: "The upgrade failed: ",
    yes: "yes",
    no: "no",
    serial: "serial",
    version: "firmware",
    labels: {
      protocolVersion: "Protocol version",
      serialNumber: "Serial number",
      ipAddress: "IP address",
      apiPort: "API port",
      version: "Host software version",
      runState: "Run state",
      localConnected: "Local client connected",
      remoteConnected: "Remote controller connected",
      timeCounter: "Time counter",
      family: "Product family",
      modelNumber: "Model number",
      modelDisplayName: "Model",
    },
    // Values that have no option text in the document's schema.
    options: { family: { 6: "Krona vision accelerator", 200: "Smart camera" } },
  },
  de: {
    title: "Vision-Beschleuniger-Knoten",
    identity: "Identität",
    extendedIdentity: "Erweiterte Identität",
    upgrade: "Firmware-Aktualisierung",
    fleetServer: "Flotten-Server",
    fleetRunning: "Eine Flotten-Verteilung (Aktion %s) läuft: Dieser Knoten nimmt bis zu ihrem Ende keinen Upload an.",
    dropHint: "Aktualisierungspaket wählen oder hier ablegen",
    skipValidation: "Prüfung überspringen (auch installieren, wenn das Paket nicht zu diesem Knoten passt)",
    start: "Hochladen und installieren",
    uploadProgress: "Hochladen",
    installProgress: "Installation",
    log: "Aktualisierungsprotokoll",
    events: "Meldungen des Knotens",
    online: "erreichbar",
    offline: "nicht erreichbar",
    connecting: "verbinde",
    restarting: "startet neu",
    state_idle: "Seit dem Start des Knotens lief keine Aktualisierung",
    state_checking: "Das Paket wird geprüft…",
    state_running: "Aktualisierung läuft",
    state_succeeded: "Aktualisierung installiert",
    state_failed: "Aktualisierung fehlgeschlagen",
    state_restarting: "Neustart mit der neuen Firmware…",
    state_unreachable: "Knoten nicht erreichbar",
    uploading: "Paket wird hochgeladen…",
    checking: "Der Knoten prüft das Paket…",
    refused: "Der Knoten hat das Paket abgelehnt.",
    uploadFailed: "Das Hochladen ist fehlgeschlagen: Die Verbindung zum Knoten ist abgebrochen.",
    banner: "Der Knoten ist nicht erreichbar. Die Seite zeigt den letzten bekannten Stand und verbindet sich von selbst neu.",
    waitingRestart: "Aktualisierung installiert. Warte auf den Neustart des Knotens… ",
    seconds: " s",
    back: "Der Knoten ist wieder da und läuft mit Firmware ",
    backAfter: " (Neustart in ",
    restartSlow: "Der Knoten ist noch nicht zurück. Stromversorgung und Netzwerk prüfen; die Seite versucht es weiter.",
    failed: "Die Aktualisierung ist fehlgeschlagen. Siehe Aktualisierungsprotokoll.",
    logCurrent: "Zeilen des aktuellen Versuchs",
    logEarlier: "Zeilen eines früheren Versuchs (bleiben, bis ein neuer Versuch seine Prüfungen besteht)",
    logEmpty: "Noch hat kein Aktualisierungsversuch etwas protokolliert",
    previousUpgrade: "Letzte Aktualisierung: ",
    outcome_succeeded: "erfolgreich",
    outcome_failed: "fehlgeschlagen",
    outcome_none: "keine aufgezeichnet",
    outcome_unreadable: "ihr Protokoll ist nicht lesbar",
    attemptEnded_succeeded: "Die Aktualisierung ist erfolgreich abgeschlossen.",
    attemptEnded_failed: "Die Aktualisierung ist fehlgeschlagen: ",
    yes: "ja",
    no: "nein",
    serial: "Seriennummer",
    version: "Firmware",
    labels: {
      protocolVersion: "Protokollversion",
      serialNumber: "Seriennummer",
      ipAddress: "IP-Adresse",
      apiPort: "API-Port",
      version: "Version der Host-Software",
      runState: "Betriebszustand",
      localConnected: "Lokaler Client verbunden",
      remoteConnected: "Entfernte Steuerung verbunden",
      timeCounter: "Zeitzähler",
      family: "Produktfamilie",
      modelNumber: "Modellnummer",
      modelDisplayName: "Modell",
    },
    options: { family: { 6: "Krona-Bildverarbeitungsbeschleuniger", 200: "Smart-Kamera" } },
  },
};

const lang = (navigator.languages && navigator.languages[0] || navigator.language || "en").toLowerCase().startsWith("de") ? "de" : "en";
const T = TEXTS[lang];
const $ = (id) => document.getElementById(id);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// What the page knows. phase is what the upgrade section shows: idle, checking, running,
// succeeded, failed, restarting, unreachable.
const view = {
  phase: "",
  reachable: true,
  uploading: false,
  restart: null,      // {start, away} while the page waits for the node's restart
  installed: false,   // the last status read was the final one of a successful upgrade
  generation: 0,      // counts restarts begun and ended: answers to older requests are dropped
  logCurrent: false,  // the log's lines belong to the attempt under way or just ended
  keptLog: false,     // the lines shown are those of the attempt before the node's restart
  pollTimer: 0,
  reconnectTimer: 0,
  version: "",
};

class HttpError extends Error {
  constructor(httpStatus, body) {
    super(body && body.message ? body.message : "HTTP " + httpStatus);
    this.httpStatus = httpStatus;
    this.body = body;
  }
}

async function getDocument(name) {
  const reply = await fetch(API + name, { headers: { Accept: "application/json" }, cache: "no-store" });
  const body = await reply.json().catch(() => null);
  if (!reply.ok) {
    throw new HttpError(reply.status, body);
  }
  return body;
}

function setLink(state) {
  const badge = $("link");
  badge.dataset.state = state;
  badge.textContent = T[state];
}

function setMessage(text, kind, detail) {
  const message = $("message");
  message.textContent = text;
  message.dataset.kind = kind || "";
  $("detail").textContent = detail || "";
}

function setPhase(phase) {
  view.phase = phase;
  $("state").textContent = T["state_" + phase];
  $("state").dataset.state = phase;
  updateForm();
}

// The form takes a package only while the node is reachable and nothing else is under way.
function updateForm() {
  const busy = !view.reachable || view.uploading || view.restart !== null || view.phase === "running" || view.phase === "checking";
  $("upgrade-fields").disabled = busy;
  $("start").disabled = busy || !$("package").files.length;
}

// The text of a value as the page shows it: an option text from the schema, else the page's own
// text for values the schema offers no option for, else the value itself.
function displayValue(id, schema, value) {
  if (schema && Array.isArray(schema.enum) && Array.isArray(schema.enumText)) {
    const index = schema.enum.indexOf(value);
    if (index >= 0 && schema.enumText[index]) {
      return schema.enumText[index];
    }
  }
  const own = T.options[id];
  if (own && own[value] !== undefined) {
    return own[value];
  }
  if (typeof value === "boolean") {
    return value ? T.yes : T.no;
  }
  if (Array.isArray(value)) {
    return value.join(", ");
  }
  return value === undefined || value === null ? "" : String(value);
}

function orderedMembers(doc) {
  const properties = (doc.schema && doc.schema.properties) || {};
  return Object.keys(doc.value || {}).sort((a, b) => {
    const sa = properties[a] ? properties[a].sortOrder || 0 : 0;
    const sb = properties[b] ? properties[b].sortOrder || 0 : 0;
    return sa - sb;
  }).map((id) => ({ id, schema: properties[id] || {}, value: doc.value[id] }));
}

function fillList(list, rows) {
  list.replaceChildren();
  for (const row of rows) {
    const dt = document.createElement("dt");
    dt.textContent = row.title;
    const dd = document.createElement("dd");
    dd.textContent = row.text;
    dd.dataset.id = row.id;
    list.append(dt, dd);
  }
}

async function loadIdentity() {
  const doc = await getDocument("info");
  fillList($("identity"), orderedMembers(doc).map((m) => ({
    id: m.id,
    title: T.labels[m.id] || m.schema.title || m.id,
    text: displayValue(m.id, m.schema, m.value),
  })));
  $("summary-model").textContent = doc.value.modelDisplayName || "";
  $("summary-serial").textContent = doc.value.serialNumber ? T.serial + " " + doc.value.serialNumber : "";
  return doc;
}

// The extended identity is XML text of name/value pairs; any element without child elements is a pair,
// named by its "name" attribute when it has one, by its tag otherwise.
function parseExtendedId(xmlText) {
  const xml = new DOMParser().parseFromString(xmlText || "", "application/xml");
  if (xml.getElementsByTagName("parsererror").length) {
    return [];
  }
  const rows = [];
  for (const element of xml.documentElement ? xml.documentElement.getElementsByTagName("*") : []) {
    if (element.children.length === 0) {
      rows.push({ id: element.getAttribute("name") || element.tagName, text: element.getAttribute("value") ?? element.textContent });
    }
  }
  return rows;
}

async function loadExtendedId() {
  const doc = await getDocument("upgradeInfo");
  const rows = parseExtendedId(doc.value.extendedId);
  fillList($("extended"), rows.map((r) => ({ id: r.id, title: r.id, text: r.text })));
  showFleet(doc.value);
  const version = rows.find((r) => r.id === "Version");
  view.version = version ? version.text : "";
  $("summary-version").textContent = view.version ? T.version + " " + view.version : "";
  return view.version;
}

// The fleet connection under the upload form: the server, and a running deployment's hold.
function showFleet(info) {
  const line = $("fleet");
  const running = ["downloading", "downloaded", "installing"].includes(info.fleetPhase);
  line.hidden = !info.fleetServer;
  line.dataset.running = running ? "true" : "false";
  line.textContent = info.fleetServer
    ? T.fleetServer + " " + info.fleetServer + (running ? " — " + T.fleetRunning.replace("%s", info.fleetAction) : "")
    : "";
}

// Identity, extended identity, status and log: everything the node can have changed.
function reloadAll(keepShown) {
  return Promise.all([loadIdentity(), loadExtendedId(), loadStatus(), loadLog(keepShown)]);
}

// The list is rebuilt whole from the document: a new attempt replaces the log, and lines of an
// earlier attempt are marked as such, never mixed with the current one's. A node back from its
// restart has no log: with keepShown the lines of the attempt that led to it stay on the page.
async function loadLog(keepShown) {
  const generation = view.generation;
  const doc = await getDocument("upgradeLogs");
  const entries = doc.value.entries || [];
  if (generation !== view.generation) {
    return;
  }
  const list = $("log");
  if (entries.length === 0 && (keepShown || view.keptLog)) {
    // The new process has no log yet: the shown lines stay, as an earlier attempt's once another began.
    if (view.keptLog && !view.logCurrent && list.children.length > 0) {
      for (const item of list.children) {
        item.classList.add("earlier");
      }
      $("log-owner").textContent = T.logEarlier;
      $("log-owner").dataset.owner = "earlier";
    }
    return;
  }
  view.keptLog = false;
  list.replaceChildren();
  for (const entry of entries) {
    const item = document.createElement("li");
    item.textContent = entry;
    if (!view.logCurrent) {
      item.classList.add("earlier");
    }
    list.append(item);
  }
  $("log-owner").textContent = entries.length === 0 ? T.logEmpty : view.logCurrent ? T.logCurrent : T.logEarlier;
  $("log-owner").dataset.owner = entries.length === 0 ? "" : view.logCurrent ? "current" : "earlier";
  list.scrollTop = list.scrollHeight;
}

function showPercent(percent) {
  $("install-bar").value = percent;
  $("install-text").textContent = percent + " %";
}

// The page's phase from the status document: "completed" with 0 % is a node on which nothing has
// run, with 100 % one that installed an upgrade and is about to restart.
// The log before the status: the status read that finds a successful install's end lets the node
// restart, and the restarted process has no log. An empty answer keeps the lines shown.
async function loadLogThenStatus() {
  try {
    await loadLog(true);
  } catch (error) {
    if (!(error instanceof HttpError)) {
      throw error;
    }
  }
  return loadStatus();
}

async function loadStatus() {
  const generation = view.generation;
  const doc = await getDocument("upgradeStatus");
  if (generation !== view.generation) {
    // Asked before a restart began or ended: the answer is of a process that is gone.
    return doc;
  }
  const state = doc.value.state;
  const percent = doc.value.percentComplete || 0;
  view.installed = state === 0 && percent === 100;
  if (view.restart !== null) {
    return doc;
  }
  if (state === 1) {
    view.logCurrent = true;
    showPercent(percent);
    if (!view.uploading) {
      setPhase("running");
    }
    schedulePoll();
  } else if (state === 0 && percent === 100) {
    showPercent(percent);
    view.logCurrent = true;
    // The attempt's last lines if its process still serves them: the node restarts without a log.
    loadLog(true).catch(() => {});
    watchRestart();
  } else if (state === -1) {
    if (!view.uploading) {
      setPhase("failed");
    }
  } else if (!view.uploading) {
    setPhase("idle");
  }
  return doc;
}

function schedulePoll() {
  clearTimeout(view.pollTimer);
  view.pollTimer = setTimeout(() => {
    loadLogThenStatus().catch(onUnreachable);
  }, POLL_MS);
}

function setReachable(reachable) {
  if (view.reachable === reachable) {
    return;
  }
  view.reachable = reachable;
  $("banner").hidden = reachable;
  $("banner").textContent = reachable ? "" : T.banner;
  setLink(reachable ? "online" : "offline");
  if (!reachable) {
    setPhase("unreachable");
  }
  updateForm();
}

// The node stopped answering outside a restart the page expects: say so, keep what is shown, and
// try again until it answers; then reload everything, since anything may have changed meanwhile.
function onUnreachable() {
  if (view.restart !== null) {
    view.restart.away = true;
    return;
  }
  if (view.installed) {
    // The last status read was the final one of a successful upgrade: the node went for its reset.
    watchRestart(true);
    return;
  }
  setReachable(false);
  clearTimeout(view.reconnectTimer);
  view.reconnectTimer = setTimeout(reconnect, RECONNECT_MS);
}

async function reconnect() {
  try {
    await reloadAll(true);
    setReachable(true);
  } catch (error) {
    onUnreachable();
  }
}

// After a successful upgrade: fetch the status until the node goes away (a fetch fails, the event
// stream drops, or a new process answers 0 %), then until it answers again, showing the seconds.
async function watchRestart(away) {
  if (view.restart !== null) {
    return;
  }
  clearTimeout(view.pollTimer);
  clearTimeout(view.reconnectTimer);
  const restart = { start: Date.now(), away: !!away };
  view.restart = restart;
  ++view.generation;
  // An expected absence: no banner.
  view.reachable = true;
  $("banner").hidden = true;
  setPhase("restarting");
  setLink("restarting");
  const elapsed = () => ((Date.now() - restart.start) / 1000).toFixed(1);
  const tick = () => {
    const slow = Date.now() - restart.start > RESTART_SLOW_MS;
    setMessage(slow ? T.restartSlow : T.waitingRestart + elapsed() + T.seconds, slow ? "error" : "");
  };
  tick();
  const ticker = setInterval(tick, 100);
  while (!restart.away) {
    try {
      const doc = await getDocument("upgradeStatus");
      if (doc.value.state !== 0 || doc.value.percentComplete !== 100) {
        restart.away = true;
      }
    } catch (error) {
      restart.away = true;
    }
    if (!restart.away) {
      await sleep(POLL_MS);
    }
  }
  for (;;) {
    try {
      await loadIdentity();
      break;
    } catch (error) {
      await sleep(POLL_MS);
    }
  }
  clearInterval(ticker);
  const seconds = elapsed();
  view.restart = null;
  ++view.generation;
  view.logCurrent = true;
  view.keptLog = true;
  try {
    await Promise.all([loadExtendedId(), loadStatus(), loadLog(true)]);
  } catch (error) {
    onUnreachable();
    return;
  }
  view.reachable = false;
  setReachable(true);
  setMessage(T.back + view.version + T.backAfter + seconds + T.seconds + ").", "ok");
}

function upload(file, skipValidation) {
  return new Promise((resolve, reject) => {
    const form = new FormData();
    form.append("package", file, file.name);
    form.append("skipValidation", skipValidation ? "true" : "false");
    const request = new XMLHttpRequest();
    request.open("POST", API + "commands/upgrade");
    request.setRequestHeader("Accept", "application/json");
    request.upload.onprogress = (event) => {
      if (event.lengthComputable) {
        const percent = Math.floor((event.loaded * 100) / event.total);
        $("upload-bar").value = percent;
        $("upload-text").textContent = percent + " %";
        if (percent === 100) {
          setMessage(T.checking, "");
        }
      }
    };
    request.onload = () => {
      let body = null;
      try {
        body = JSON.parse(request.responseText);
      } catch (error) {
        body = null;
      }
      if (request.status >= 200 && request.status < 300) {
        $("upload-bar").value = 100;
        $("upload-text").textContent = "100 %";
        resolve(body);
      } else {
        reject(new HttpError(request.status, body));
      }
    };
    request.onerror = () => reject(new Error(T.uploadFailed));
    request.send(form);
  });
}

// Statuses with which a start is refused before it clears the log (running, reset pending, storage,
// a known-bad checksum, an unreadable package or request): the log then still holds an earlier
// attempt's lines. A refusal by the package check (-10000) comes after the log was cleared.
const REFUSED_BEFORE_LOG = new Set([-1000, -994, -10001, -984, -997]);

async function startUpgrade(event) {
  event.preventDefault();
  const file = $("package").files[0];
  if (!file) {
    return;
  }
  view.uploading = true;
  setPhase("checking");
  $("upload-bar").value = 0;
  $("upload-text").textContent = "0 %";
  showPercent(0);
  setMessage(T.uploading, "");
  try {
    await upload(file, $("skip-validation").checked);
    view.uploading = false;
    view.logCurrent = true;
    if (view.restart !== null) {
      // The node's events showed the install's end while the answer was on its way: the page
      // already watches the restart.
      return;
    }
    setMessage("", "");
    setPhase("running");
    await loadLogThenStatus();
  } catch (error) {
    view.uploading = false;
    if (error instanceof HttpError) {
      const status = error.body ? error.body.status : undefined;
      view.logCurrent = !REFUSED_BEFORE_LOG.has(status);
    }
    // The phase first (what the node is in now), then why this attempt did not start.
    await loadStatus().catch(() => {});
    if (error instanceof HttpError) {
      setMessage(T.refused, "error", error.message);
    } else {
      setMessage(T.uploadFailed, "error");
    }
    loadLog().catch(() => {});
  }
}

function addNodeMessage(text, level) {
  const item = document.createElement("li");
  item.textContent = text;
  item.dataset.level = level || "";
  $("node-log").append(item);
}

function listen() {
  if (!window.EventSource) {
    return;
  }
  const events = new EventSource("/events");
  let lost = false;
  events.onopen = () => {
    if (lost) {
      // Back after a drop: the node may have restarted or been changed by another client.
      lost = false;
      if (view.restart === null) {
        reconnect();
      }
    }
  };
  events.onerror = () => {
    lost = true;
    if (view.restart !== null) {
      view.restart.away = true;
      return;
    }
    // A stream that drops is not yet a node that is gone: ask it once.
    getDocument("info").then(() => {
      if (events.readyState === EventSource.CLOSED) {
        events.close();
        listen();
      }
    }, onUnreachable);
  };
  const onNotification = (message) => {
    let data = null;
    try {
      data = JSON.parse(message.data);
    } catch (error) {
      return;
    }
    if (data && typeof data.path === "string" && data.path.endsWith("/upgradeStatus")) {
      loadLogThenStatus().catch(onUnreachable);
    }
  };
  // Notifications arrive as events named after their type.
  for (const type of ["CREATED", "UPDATED", "DELETED", "EMBEDDED_UPDATED"]) {
    events.addEventListener(type, onNotification);
  }
  events.addEventListener("log", (message) => {
    try {
      const entry = JSON.parse(message.data);
      // The previous upgrade's routine report arrives as a value ("previousUpgrade"), shown from there.
      if (entry.tag !== "CheckUpgradeStatus") {
        addNodeMessage(entry.message, entry.level);
      }
    } catch (error) {
      // a line that is not JSON is not ours
    }
  });
  events.addEventListener("previousUpgrade", (message) => {
    try {
      const record = JSON.parse(message.data);
      const outcome = T["outcome_" + record.outcome] || record.outcome;
      const version = record.upgradeVersion ? " (" + record.upgradeVersion + ")" : "";
      addNodeMessage(T.previousUpgrade + outcome + version, record.outcome === "failed" ? "ERROR" : "");
      $("node-log").lastElementChild.dataset.outcome = record.outcome;
    } catch (error) {
      // a record that is not JSON is not ours
    }
  });
  // An attempt ended, here or by another client: what the node reports about itself may have changed.
  events.addEventListener("upgradeStopped", (message) => {
    try {
      const record = JSON.parse(message.data);
      if (record.outcome === "failed" && view.restart === null) {
        setMessage(T.failed, "error", record.statusMessage);
      }
    } catch (error) {
      // ignored: the status document tells the same
    }
    loadIdentity().catch(() => {});
    loadExtendedId().catch(() => {});
    loadLogThenStatus().catch(() => {});
  });
}

function choose(file) {
  $("file-name").textContent = file ? file.name + " (" + Math.ceil(file.size / 1024) + " KiB)" : "";
  updateForm();
}

function wireForm() {
  const drop = $("drop");
  $("package").addEventListener("change", () => choose($("package").files[0]));
  drop.addEventListener("dragover", (event) => {
    event.preventDefault();
    drop.classList.add("over");
  });
  drop.addEventListener("dragleave", () => drop.classList.remove("over"));
  drop.addEventListener("drop", (event) => {
    event.preventDefault();
    drop.classList.remove("over");
    if (event.dataTransfer.files.length && !$("upgrade-fields").disabled) {
      $("package").files = event.dataTransfer.files;
      choose(event.dataTransfer.files[0]);
    }
  });
  $("upgrade-form").addEventListener("submit", startUpgrade);
}

async function main() {
  document.documentElement.lang = lang;
  document.title = T.title;
  for (const element of document.querySelectorAll("[data-t]")) {
    element.textContent = T[element.dataset.t];
  }
  setLink("connecting");
  wireForm();
  listen();
  try {
    await reloadAll();
    setLink("online");
  } catch (error) {
    onUnreachable();
  }
}

main();
