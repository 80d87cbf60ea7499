// Node page: identity, extended identity and firmware upgrade over the node's public REST resources
// and its event stream. Plain script, no framework; every text the server translates comes from it.
"use strict";

const API = "/internal/platform/";
const POLL_MS = 500;
const RESTART_POLL_MS = 1000;
const RESTART_LIMIT_MS = 180000;

const TEXTS = {
  en: {
    title: "Vision accelerator node",
    identity: "Identity",
    extendedIdentity: "Extended identity",
    upgrade: "Firmware upgrade",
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
    uploading: "Uploading the package…",
    refused: "The node refused the package: ",
    uploadFailed: "The upload failed: ",
    unreachable: "The node cannot be reached. Retrying…",
    waitingRestart: "Upgrade completed. Waiting for the node to restart…",
    back: "The node is back and runs version ",
    restartTimeout: "The node did not come back within three minutes. Check its power and network.",
    failed: "The upgrade failed. See the upgrade log.",
    serial: "serial",
    version: "firmware",
  },
  de: {
    title: "Vision-Beschleuniger-Knoten",
    identity: "Identität",
    extendedIdentity: "Erweiterte Identität",
    upgrade: "Firmware-Aktualisierung",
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
    uploading: "Paket wird hochgeladen…",
    refused: "Der Knoten hat das Paket abgelehnt: ",
    uploadFailed: "Das Hochladen ist fehlgeschlagen: ",
    unreachable: "Der Knoten ist nicht erreichbar. Neuer Versuch…",
    waitingRestart: "Aktualisierung abgeschlossen. Warte auf den Neustart des Knotens…",
    back: "Der Knoten ist wieder da und läuft mit Version ",
    restartTimeout: "Der Knoten ist nach drei Minuten nicht zurück. Stromversorgung und Netzwerk prüfen.",
    failed: "Die Aktualisierung ist fehlgeschlagen. Siehe Aktualisierungsprotokoll.",
    serial: "Seriennummer",
    version: "Firmware",
  },
};

const lang = (navigator.languages && navigator.languages[0] || navigator.language || "en").toLowerCase().startsWith("de") ? "de" : "en";
const T = TEXTS[lang];
const $ = (id) => document.getElementById(id);

const view = {
  // What the page knows of the node and of the attempt it started itself.
  version: "",
  ownAttempt: false,
  sawRunning: false,
  waitingRestart: false,
  pollTimer: 0,
  statusSchema: null,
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

function setMessage(text, kind) {
  const message = $("message");
  message.textContent = text;
  message.dataset.kind = kind || "";
}

// The text of a value as its schema describes it: an enumeration shows its option text.
function displayValue(schema, value) {
  if (schema && Array.isArray(schema.enum) && Array.isArray(schema.enumText)) {
    const index = schema.enum.indexOf(value);
    if (index >= 0 && schema.enumText[index] !== undefined) {
      return schema.enumText[index];
    }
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
  fillList($("identity"), orderedMembers(doc).map((m) => ({ id: m.id, title: m.schema.title || m.id, text: displayValue(m.schema, m.value) })));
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
  const version = rows.find((r) => r.id === "Version");
  view.version = version ? version.text : "";
  $("summary-version").textContent = view.version ? T.version + " " + view.version : "";
  return view.version;
}

async function loadLog() {
  const doc = await getDocument("upgradeLogs");
  const list = $("log");
  const entries = doc.value.entries || [];
  // The log only grows during an attempt; rebuild it when a new attempt started over.
  if (list.children.length > entries.length) {
    list.replaceChildren();
  }
  for (let i = list.children.length; i < entries.length; ++i) {
    const item = document.createElement("li");
    item.textContent = entries[i];
    list.append(item);
  }
  list.scrollTop = list.scrollHeight;
}

async function loadStatus() {
  const doc = await getDocument("upgradeStatus");
  const stateSchema = doc.schema && doc.schema.properties ? doc.schema.properties.state : null;
  const state = doc.value.state;
  const percent = doc.value.percentComplete || 0;
  $("install-bar").value = percent;
  $("install-text").textContent = percent + " %";
  $("state").textContent = displayValue(stateSchema, state);
  $("state").dataset.state = String(state);
  if (state === 1) {
    view.sawRunning = true;
    schedulePoll();
  } else if (view.ownAttempt && view.sawRunning) {
    view.ownAttempt = false;
    await loadLog().catch(() => {});
    if (state === 0 && percent === 100) {
      waitForRestart();
    } else {
      setMessage(T.failed, "error");
      $("start").disabled = !$("package").files.length;
    }
  }
  return doc;
}

function schedulePoll() {
  clearTimeout(view.pollTimer);
  view.pollTimer = setTimeout(() => {
    Promise.all([loadStatus(), loadLog()]).catch(onUnreachable);
  }, POLL_MS);
}

function onUnreachable() {
  if (!view.waitingRestart) {
    setLink("offline");
    setMessage(T.unreachable, "error");
    schedulePoll();
  }
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// After a successful upgrade the node resets: wait until it answers with another version, or answers
// again after having been away.
async function waitForRestart() {
  view.waitingRestart = true;
  const before = view.version;
  setLink("restarting");
  setMessage(T.waitingRestart, "");
  let away = false;
  const deadline = Date.now() + RESTART_LIMIT_MS;
  while (Date.now() < deadline) {
    await sleep(RESTART_POLL_MS);
    try {
      const version = await loadExtendedId();
      if (away || version !== before) {
        await loadIdentity();
        await loadStatus();
        await loadLog();
        view.waitingRestart = false;
        setLink("online");
        setMessage(T.back + version + ".", "ok");
        $("start").disabled = !$("package").files.length;
        return;
      }
    } catch (error) {
      away = true;
    }
  }
  view.waitingRestart = false;
  setMessage(T.restartTimeout, "error");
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
    request.onerror = () => reject(new Error(T.offline));
    request.send(form);
  });
}

async function startUpgrade(event) {
  event.preventDefault();
  const file = $("package").files[0];
  if (!file) {
    return;
  }
  $("start").disabled = true;
  $("upload-bar").value = 0;
  $("upload-text").textContent = "0 %";
  $("install-bar").value = 0;
  $("install-text").textContent = "0 %";
  setMessage(T.uploading, "");
  view.ownAttempt = true;
  view.sawRunning = false;
  try {
    await upload(file, $("skip-validation").checked);
    setMessage("", "");
    view.sawRunning = true;
    await loadStatus();
    await loadLog();
  } catch (error) {
    view.ownAttempt = false;
    const refused = error instanceof HttpError && error.httpStatus >= 400 && error.httpStatus < 500;
    setMessage((refused ? T.refused : T.uploadFailed) + error.message, "error");
    $("start").disabled = false;
    loadLog().catch(() => {});
  }
}

function addNodeMessage(entry) {
  const item = document.createElement("li");
  item.textContent = entry.message;
  item.dataset.level = entry.level || "";
  $("node-log").append(item);
}

function listen() {
  if (!window.EventSource) {
    return;
  }
  const events = new EventSource("/events");
  events.onopen = () => {
    if (!view.waitingRestart) {
      setLink("online");
    }
  };
  events.onerror = () => {
    if (!view.waitingRestart) {
      setLink("connecting");
    }
  };
  const onNotification = (message) => {
    let data = null;
    try {
      data = JSON.parse(message.data);
    } catch (error) {
      return;
    }
    if (data && typeof data.path === "string" && data.path.endsWith("/upgradeStatus")) {
      loadStatus().catch(onUnreachable);
      loadLog().catch(() => {});
    }
  };
  // Notifications arrive as events named after their type.
  for (const type of ["CREATED", "UPDATED", "DELETED", "EMBEDDED_UPDATED"]) {
    events.addEventListener(type, onNotification);
  }
  events.addEventListener("log", (message) => {
    try {
      addNodeMessage(JSON.parse(message.data));
    } catch (error) {
      // a line that is not JSON is not ours
    }
  });
}

function choose(file) {
  $("file-name").textContent = file ? file.name + " (" + Math.ceil(file.size / 1024) + " KiB)" : "";
  $("start").disabled = !file || view.waitingRestart;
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
    if (event.dataTransfer.files.length) {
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
    await Promise.all([loadIdentity(), loadExtendedId(), loadStatus(), loadLog()]);
    setLink("online");
  } catch (error) {
    onUnreachable();
  }
}

main();
