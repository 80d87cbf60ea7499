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
    history: "Upgrade history",
    historyEmpty: "No upgrade attempts recorded",
    history_succeeded: "succeeded",
    history_failed: "failed",
    history_refused: "refused",
    history_rolledBack: "rolled back",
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
    state_uploading: "Uploading the package…",
    state_back: "Upgrade installed: the node is back on firmware {v}",
    state_remoteUpload: "Another client ({client}) is uploading a package: {done}",
    state_lostSight: "The node restarted during the upgrade; waiting for it to tell how the upgrade ended…",
    of: "{received} of {total}",
    state_onTrial: "The new firmware is on trial",
    state_confirmed: "The new firmware is confirmed",
    state_rolledBack: "The new firmware was rolled back",
    state_rollingBack: "Rolling back to {v}…",
    state_refused: "No upgrade is running: the node refused the last package",
    askTitle: "Install this package?",
    rollbackTitle: "Roll back to {v}?",
    rollbackText: "The node restarts into firmware {v}, which it ran before {t}.",
    operator_operator: "Operator: this page can change the node",
    operator_readOnly: "Read-only: open this page with the node's operator link to change the node",
    outcome_onTrial: "installed, on trial",
    rolledBackAsked: "Rolled back to {v}, as asked.",
    noRollback: "Roll back is not offered: no earlier firmware is kept in the other slot.",
    cancel: "Cancel",
    install: "Install",
    pkgFile: "File",
    pkgVersion: "Firmware version",
    pkgModels: "For models",
    pkgControllers: "For controllers",
    pkgTag: "Firmware tag",
    pkgSigned: "Signed",
    pkgUnread: "The page could not read this file as a package; the node checks it.",
    warnDowngrade: "This is a downgrade: {from} → {to}.",
    warnModel: "The package is made for {models}, not for this node ({node}).",
    warnController: "The package is made for controllers {controllers}, not for this node's controller ({node}).",
    warnTag: "The package needs firmware tag {tag}; this node has {node}.",
    warnNoFit: "The package names no model, model number, controller or firmware tag.",
    warnRefuses: "The node will refuse it unless “Skip validation” is checked.",
    warnSkip: "Validation is skipped: the node installs the package even if it does not fit.",
    warnUnsigned: "The package is not signed.",
    uploading: "Uploading the package…",
    checking: "The node checks the package…",
    refused: "The node refused the package.",
    operatorOnly: "Only the node's operators can change it. Open this page with the address the node's start printed (it carries the operator token).",
    tokenRefused: "The operator token in this page's address was refused.",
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
    logEmpty: "The node has kept no lines of an upgrade since it started",
    previousUpgrade: "Previous upgrade: ",
    outcome_succeeded: "succeeded",
    outcome_failed: "failed",
    outcome_none: "none recorded",
    outcome_unreadable: "its record cannot be read",
    outcome_rolledBack: "rolled back",
    trial: "Firmware trial",
    trialMode: "Confirmation",
    trialStartsLeft: "Starts left",
    trialTimeLeft: "Time left",
    trialVersion: "Trial firmware",
    fallbackVersion: "Previous firmware",
    confirm: "Confirm",
    rollback: "Roll back",
    goBack: "Go back to {v}",
    trial_none: "No firmware is on trial",
    trial_onTrial: "Firmware {v} is on trial",
    trial_confirmed: "Firmware {v} is confirmed",
    trial_rolledBack: "Rolled back to {v}",
    trialReason: "Firmware {t} was rolled back: {reason}",
    mode_health: "by its health check, or once it has served a while without one",
    mode_manual: "by a client, before the time runs out",
    hint_health: "The node confirms the firmware when its health check passes and rolls it back when it fails or the time runs out. No upgrade can start meanwhile.",
    hint_manual: "Confirm the firmware once it works as it should; unconfirmed, it is rolled back when the time runs out. No upgrade can start meanwhile.",
    noFallback: "none",
    minutes: " min ",
    confirmedNow: "The firmware is confirmed.",
    confirmFailed: "The node did not confirm the firmware: ",
    rollbackFailed: "The node did not roll back: ",
    rollingBack: "Rolling back to {v}. Waiting for the node to restart… ",
    trialRestart: "The node restarts during the trial. Waiting for it… ",
    rolledBackTo: "Rolled back to {v}: {reason}",
    backOnTrial: "The node is back and runs firmware {v} on trial (restarted in {s} s).",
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
    // Names of the extended identity; a name not listed is shown as words ("PartNumber": "Part number").
    extended: {
      Model: "Model",
      ModelNumber: "Model number",
      FullModel: "Full model name",
      PartNumber: "Part number",
      ProductFamily: "Product family",
      SerialNumber: "Serial number",
      HardwareRevision: "Hardware revision",
      CompatibleFirmwareTag: "Compatible firmware tag",
      ManufactureDate: "Manufacture date",
      Version: "Firmware version",
      Controller: "Controller",
      Class: "Class",
      Series: "Series",
      ReleaseType: "Release type",
    },
    languageLabel: "Language",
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
    history: "Verlauf der Aktualisierungen",
    historyEmpty: "Noch keine Aktualisierungsversuche aufgezeichnet",
    history_succeeded: "erfolgreich",
    history_failed: "fehlgeschlagen",
    history_refused: "abgelehnt",
    history_rolledBack: "zurückgesetzt",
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
    state_uploading: "Paket wird hochgeladen…",
    state_back: "Aktualisierung installiert: Der Knoten läuft wieder, mit Firmware {v}",
    state_remoteUpload: "Ein anderer Client ({client}) lädt ein Paket hoch: {done}",
    state_lostSight: "Der Knoten ist während der Aktualisierung neu gestartet; warte auf sein Ergebnis…",
    of: "{received} von {total}",
    state_onTrial: "Die neue Firmware wird erprobt",
    state_confirmed: "Die neue Firmware ist bestätigt",
    state_rolledBack: "Die neue Firmware wurde zurückgesetzt",
    state_rollingBack: "Zurücksetzen auf {v}…",
    state_refused: "Keine Aktualisierung läuft: Der Knoten hat das letzte Paket abgelehnt",
    askTitle: "Dieses Paket installieren?",
    rollbackTitle: "Auf {v} zurücksetzen?",
    rollbackText: "Der Knoten startet neu mit Firmware {v}, die er vor {t} ausführte.",
    operator_operator: "Betreiber: Diese Seite kann den Knoten ändern",
    operator_readOnly: "Nur lesen: Öffnen Sie diese Seite mit dem Betreiber-Link des Knotens, um ihn zu ändern",
    outcome_onTrial: "installiert, in Erprobung",
    rolledBackAsked: "Auf {v} zurückgesetzt, wie verlangt.",
    noRollback: "Zurücksetzen wird nicht angeboten: Im anderen Slot liegt keine frühere Firmware.",
    cancel: "Abbrechen",
    install: "Installieren",
    pkgFile: "Datei",
    pkgVersion: "Firmware-Version",
    pkgModels: "Für Modelle",
    pkgControllers: "Für Steuerungen",
    pkgTag: "Firmware-Kennung",
    pkgSigned: "Signiert",
    pkgUnread: "Die Seite konnte diese Datei nicht als Paket lesen; der Knoten prüft sie.",
    warnDowngrade: "Dies ist ein Downgrade: {from} → {to}.",
    warnModel: "Das Paket ist für {models} gemacht, nicht für diesen Knoten ({node}).",
    warnController: "Das Paket ist für die Steuerungen {controllers} gemacht, nicht für die Steuerung dieses Knotens ({node}).",
    warnTag: "Das Paket verlangt die Firmware-Kennung {tag}; dieser Knoten hat {node}.",
    warnNoFit: "Das Paket nennt kein Modell, keine Modellnummer, keine Steuerung und keine Firmware-Kennung.",
    warnRefuses: "Der Knoten lehnt es ab, wenn „Prüfung überspringen“ nicht aktiviert ist.",
    warnSkip: "Die Prüfung wird übersprungen: Der Knoten installiert das Paket auch, wenn es nicht passt.",
    warnUnsigned: "Das Paket ist nicht signiert.",
    uploading: "Paket wird hochgeladen…",
    checking: "Der Knoten prüft das Paket…",
    refused: "Der Knoten hat das Paket abgelehnt.",
    operatorOnly: "Nur die Betreiber des Knotens können ihn ändern. Öffnen Sie diese Seite mit der Adresse, die beim Start des Knotens ausgegeben wurde (sie enthält das Betreiber-Token).",
    tokenRefused: "Das Betreiber-Token in der Adresse dieser Seite wurde abgelehnt.",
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
    logEmpty: "Der Knoten hat seit seinem Start keine Zeilen einer Aktualisierung behalten",
    previousUpgrade: "Letzte Aktualisierung: ",
    outcome_succeeded: "erfolgreich",
    outcome_failed: "fehlgeschlagen",
    outcome_none: "keine aufgezeichnet",
    outcome_unreadable: "ihr Protokoll ist nicht lesbar",
    outcome_rolledBack: "zurückgesetzt",
    trial: "Erprobung der Firmware",
    trialMode: "Bestätigung",
    trialStartsLeft: "Verbleibende Starts",
    trialTimeLeft: "Verbleibende Zeit",
    trialVersion: "Firmware der Erprobung",
    fallbackVersion: "Vorherige Firmware",
    confirm: "Bestätigen",
    rollback: "Zurücksetzen",
    goBack: "Zurück zu {v}",
    trial_none: "Keine Firmware in Erprobung",
    trial_onTrial: "Firmware {v} wird erprobt",
    trial_confirmed: "Firmware {v} ist bestätigt",
    trial_rolledBack: "Zurückgesetzt auf {v}",
    trialReason: "Firmware {t} wurde zurückgesetzt: {reason}",
    mode_health: "durch ihre Funktionsprüfung oder, ohne eine, nach einer Weile fehlerfreien Betriebs",
    mode_manual: "durch einen Client, bevor die Zeit abläuft",
    hint_health: "Der Knoten bestätigt die Firmware, wenn ihre Funktionsprüfung besteht, und setzt sie zurück, wenn sie scheitert oder die Zeit abläuft. Solange startet keine Aktualisierung.",
    hint_manual: "Bestätigen Sie die Firmware, sobald sie wie erwartet arbeitet; unbestätigt wird sie nach Ablauf der Zeit zurückgesetzt. Solange startet keine Aktualisierung.",
    noFallback: "keine",
    minutes: " min ",
    confirmedNow: "Die Firmware ist bestätigt.",
    confirmFailed: "Der Knoten hat die Firmware nicht bestätigt: ",
    rollbackFailed: "Der Knoten hat nicht zurückgesetzt: ",
    rollingBack: "Zurücksetzen auf {v}. Warte auf den Neustart des Knotens… ",
    trialRestart: "Der Knoten startet während der Erprobung neu. Warte auf ihn… ",
    rolledBackTo: "Zurückgesetzt auf {v}: {reason}",
    backOnTrial: "Der Knoten ist wieder da und erprobt Firmware {v} (Neustart in {s} s).",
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
    // Soft hyphens (\u00AD) where the long compound may be hyphenated on a narrow column.
    options: { family: { 6: "Krona-Bild\u00ADverarbeitungs\u00ADbeschleuniger", 200: "Smart-Kamera" } },
    extended: {
      Model: "Modell",
      ModelNumber: "Modellnummer",
      FullModel: "Vollständige Modellbezeichnung",
      PartNumber: "Teilenummer",
      ProductFamily: "Produktfamilie",
      SerialNumber: "Seriennummer",
      HardwareRevision: "Hardware-Revision",
      CompatibleFirmwareTag: "Kompatible Firmware-Kennung",
      ManufactureDate: "Herstellungsdatum",
      Version: "Firmware-Version",
      Controller: "Steuerung",
      Class: "Klasse",
      Series: "Serie",
      ReleaseType: "Art der Veröffentlichung",
    },
    languageLabel: "Sprache",
  },
};

// The languages the node's catalogues serve, as the node tells them (main reads them first): the
// page uses one language for all it shows, one that it and the node both have. English, the node's
// own texts, when the node has not told.
let nodeLanguages = ["en"];
const LANGUAGE_KEY = "vxPageLanguage";
const LANGUAGE_NAMES = { en: "English", de: "Deutsch" };

// The operator's own choice on this page first, then the first of the browser's languages that the
// page and the node both have, else English.
function pickLanguage() {
  const usable = (tag) => {
    const base = String(tag || "").toLowerCase().split("-")[0];
    return TEXTS[base] !== undefined && nodeLanguages.includes(base) ? base : "";
  };
  let chosen = "";
  try {
    chosen = usable(localStorage.getItem(LANGUAGE_KEY));
  } catch (error) {
    // storage not available (a private window may refuse it): the browser's languages decide
  }
  if (chosen) {
    return chosen;
  }
  for (const tag of navigator.languages && navigator.languages.length ? navigator.languages : [navigator.language]) {
    if (usable(tag)) {
      return usable(tag);
    }
  }
  return "en";
}

async function loadNodeLanguages() {
  try {
    const reply = await fetch("/languages.json", { cache: "no-store" });
    const body = await reply.json();
    if (reply.ok && body && Array.isArray(body.languages)) {
      return body.languages.map(String);
    }
  } catch (error) {
    // no list from the node: its own texts only
  }
  return ["en"];
}

// Chosen by main once the node has told its languages.
let lang = "en";
let T = TEXTS[lang];
// Sent with every request, so that the node's texts (option texts, reasons) are those of the page.
let LANGUAGE_HEADERS = { "Accept-Language": lang };
const $ = (id) => document.getElementById(id);
// A text of TEXTS with its {name} places filled.
const fill = (text, values) => text.replace(/\{(\w+)\}/g, (all, name) => (values[name] ?? ""));
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
// Numbers and sizes as the page's language writes them.
const number = (value, digits = 0, minDigits = digits) =>
  new Intl.NumberFormat(lang, { maximumFractionDigits: digits, minimumFractionDigits: minDigits }).format(value);
const MIB = 1024 * 1024;
// "200 MiB", "1.5 MiB" ("1,5 MiB" in German), "64 KiB".
const size = (bytes) => bytes >= MIB ? number(bytes / MIB, 1, 0) + " MiB" : number(Math.ceil(bytes / 1024)) + " KiB";
// Seconds with one decimal: "0.3 s", "0,3 s".
const seconds = (value) => number(value, 1) + T.seconds;
// A name of the extended identity as words: "HardwareRevision" gives "Hardware revision".
const extendedLabel = (name) => T.extended[name] ||
  name.replace(/([a-z0-9])([A-Z])/g, "$1 $2").replace(/ ([A-Z])(?=[a-z])/g, (all, c) => " " + c.toLowerCase());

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
  trial: null,        // the status document's trial; null on a node that runs no trials
  trialEnd: 0,        // when the trial's time runs out, in this browser's clock
  trialBusy: false,   // a confirm or rollback request is under way
  trialExpiredRead: false, // the status was read again once the countdown reached 0
  asking: false,      // the page asks whether to install the chosen package
  extendedId: "",     // the node's extended identity, as its XML text
  attempt: false,     // an attempt was seen under way and its end not yet: a node that goes away meanwhile restarts
  outcome: null,      // {phase, values}: how the last attempt this page followed ended, shown until another starts
  remote: null,       // another client's upload under way, as the status document tells it
  phaseValues: {},
  nodeAttempt: null,  // the status document's attempt: the node's one account of its latest attempt
  previous: null,     // the previous upgrade's record, as the node last reported it
};

// Phases of the node's attempt in which no package is taken and no restart is over: the form waits.
const ATTEMPT_BUSY = new Set(["receiving", "checking", "installing", "resetPending", "restarting", "rollingBack"]);
const attemptPhase = () => (view.nodeAttempt && view.nodeAttempt.phase) || "none";

class HttpError extends Error {
  constructor(httpStatus, body) {
    super(body && body.message ? body.message : "HTTP " + httpStatus);
    this.httpStatus = httpStatus;
    this.body = body;
  }
}

async function getDocument(name) {
  const reply = await fetch(API + name, { headers: { Accept: "application/json", ...LANGUAGE_HEADERS }, cache: "no-store" });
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

// What a screen reader is told: the state, the message and its reason, the progress in 10 % steps.
// Written only when one of them changes, never by the restart's counter.
const live = { state: "", message: "", detail: "", progress: "" };
function updateLive(part, text) {
  if (live[part] === text) {
    return;
  }
  live[part] = text;
  $("live").textContent = [live.state, live.message, live.detail, live.progress].filter((t) => t).join(" ");
}

// live false: a line that changes often (the restart's seconds), told once, when it begins.
function setMessage(text, kind, detail, spoken = text) {
  const message = $("message");
  message.textContent = text;
  message.dataset.kind = kind || "";
  $("detail").textContent = detail || "";
  updateLive("message", spoken);
  updateLive("detail", detail || "");
}

function setPhase(phase, values) {
  view.phase = phase;
  view.phaseValues = values || {};
  $("state").textContent = fill(T["state_" + phase], view.phaseValues);
  $("state").dataset.state = phase;
  updateLive("state", $("state").textContent);
  updateForm();
}

// The form takes a package only while the node is reachable and nothing else is under way.
function updateForm() {
  // A firmware on trial must be confirmed or rolled back before anything else is installed.
  const onTrial = view.trial !== null && view.trial.state === "onTrial";
  const busy = !view.reachable || view.uploading || view.asking || view.remote !== null || view.restart !== null ||
    ["running", "checking", "restarting", "rollingBack", "lostSight"].includes(view.phase) || onTrial ||
    ATTEMPT_BUSY.has(attemptPhase());
  // A disabled control loses the focus to the page's body: it goes to the message instead, which
  // tells what happens, and stays there after the attempt (the outcome is there).
  const fields = $("upgrade-fields");
  const lost = busy && !fields.disabled && fields.contains(document.activeElement);
  fields.disabled = busy;
  $("start").disabled = busy || !$("package").files.length;
  if (lost || (busy && document.activeElement === document.body && view.focusInForm)) {
    $("message").focus();
  }
  view.focusInForm = !busy && fields.contains(document.activeElement);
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
  view.extendedId = doc.value.extendedId;
  const rows = parseExtendedId(doc.value.extendedId);
  fillList($("extended"), rows.map((r) => ({ id: r.id, title: extendedLabel(r.id), text: r.text })));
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
  // The history is shown where the node has one; a node without it still works.
  loadHistory().catch(() => {});
  return Promise.all([loadIdentity(), loadExtendedId(), loadStatus(), loadLog(keepShown)]);
}

// The node's attempts, newest first: time, versions, who started it, how it ended and why.
async function loadHistory() {
  const value = (await getDocument("upgradeHistory")).value;
  const count = Math.min(...["time", "fromVersion", "toVersion", "startedBy", "outcome", "reason"]
    .map((column) => (Array.isArray(value[column]) ? value[column].length : 0)));
  const rows = [];
  for (let i = count - 1; i >= 0; i--) {
    const item = document.createElement("li");
    const outcome = T["history_" + value.outcome[i]] || value.outcome[i];
    item.textContent = value.time[i].replace("T", " ").replace("Z", " UTC") + "  " + value.fromVersion[i] +
      " → " + (value.toVersion[i] || "?") + "  " + value.startedBy[i] + "  " + outcome +
      (value.reason[i] ? ": " + value.reason[i] : "");
    item.dataset.outcome = value.outcome[i];
    rows.push(item);
  }
  if (rows.length === 0) {
    const item = document.createElement("li");
    item.textContent = T.historyEmpty;
    item.className = "empty";
    rows.push(item);
  }
  $("history").replaceChildren(...rows);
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

// The trial of the firmware the node runs since its last slot switch: what state it is in, how
// much of it is left, and the buttons that apply (confirm and roll back during it, go back to the
// previous firmware after it while that is whole).
function showTrial(trial) {
  const section = $("trial-section");
  if (!trial || typeof trial !== "object" || !trial.state) {
    view.trial = null;
    section.hidden = true;
    updateForm();
    return;
  }
  const before = view.trial;
  view.trial = trial;
  view.trialEnd = trial.state === "onTrial" ? Date.now() + (trial.secondsLeft || 0) * 1000 : 0;
  if (trial.state === "confirmed" && before !== null && before.state === "onTrial" && view.restart === null) {
    // What was said about the firmware on trial is said no more; the trial's own line tells.
    setMessage("", "");
  }
  if (trial.state === "rolledBack" && (before === null || before.state !== "rolledBack") && view.restart === null) {
    // A rollback the trial forced is a failure of the firmware that was on trial; one a client asked
    // for is no failure.
    showRolledBack(trial);
    if (view.version && trial.fallbackVersion && view.version !== trial.fallbackVersion) {
      // Reported by the process that ran the trial: it resets into the previous firmware now.
      setTimeout(() => watchRestart(false, "rollback", trial.fallbackVersion), 0);
    }
  }
  section.hidden = false;
  section.dataset.state = trial.state;
  const onTrial = trial.state === "onTrial";
  const state = $("trial-state");
  state.dataset.state = trial.state;
  // Rolled back: to the trial's fallback, whichever firmware this page last read the node running.
  state.textContent = fill(T["trial_" + trial.state] || trial.state,
                           { v: trial.state === "rolledBack" ? trial.fallbackVersion : trial.trialVersion });
  const reason = trial.state === "rolledBack" && trial.reason
    ? fill(T.trialReason, { t: trial.trialVersion, reason: trial.reason })
    : onTrial ? T["hint_" + trial.mode] || "" : "";
  $("trial-reason").textContent = reason;
  setFact("trial-mode", onTrial && T["mode_" + trial.mode] ? T["mode_" + trial.mode] : null);
  setFact("trial-starts", onTrial ? String(trial.startsLeft) : null);
  setFact("trial-time", onTrial ? timeLeft() : null);
  setFact("trial-version", trial.trialVersion || null);
  // After a rollback the fallback is the firmware that runs: no "previous" one to name.
  setFact("trial-fallback", trial.state === "rolledBack" ? null : trial.fallbackVersion || T.noFallback);
  updateTrialButtons();
  showPreviousUpgrade(view.previous);
  if (["idle", "back", "onTrial", "confirmed", "rolledBack", "refused"].includes(view.phase)) {
    setPhase(...restingPhase());
  }
  updateForm();
}

// A rollback's line: a failure of the firmware on trial with its reason, or what a client asked for.
function showRolledBack(trial) {
  if (trial.reasonKind === "requested") {
    setMessage(fill(T.rolledBackAsked, { v: trial.fallbackVersion }), "ok");
  } else {
    setMessage(fill(T.rolledBackTo, { v: trial.fallbackVersion, reason: trial.reason }), "error");
  }
}

function setFact(id, text) {
  const dd = $(id);
  const shown = text !== null && text !== undefined;
  dd.textContent = shown ? text : "";
  dd.classList.toggle("gone", !shown);
  dd.previousElementSibling.classList.toggle("gone", !shown);
}

function timeLeft() {
  const left = Math.max(0, Math.ceil((view.trialEnd - Date.now()) / 1000));
  const minutes = Math.floor(left / 60);
  return minutes > 0 ? number(minutes) + T.minutes + number(left % 60) + T.seconds : number(left) + T.seconds;
}

function updateTrialButtons() {
  const trial = view.trial;
  const usable = trial !== null && view.reachable && view.restart === null && !view.trialBusy;
  const onTrial = trial !== null && trial.state === "onTrial";
  const canGoBack = trial !== null && trial.fallbackAvailable === true && !!trial.fallbackVersion;
  $("trial-confirm").hidden = !onTrial;
  $("trial-rollback").hidden = !(onTrial && canGoBack);
  $("trial-go-back").hidden = onTrial || !canGoBack;
  $("trial-go-back").textContent = canGoBack ? fill(T.goBack, { v: trial.fallbackVersion }) : "";
  // Why there is no way back, where one would be offered.
  const noWayBack = $("trial-no-rollback");
  noWayBack.hidden = !(trial !== null && ["onTrial", "confirmed"].includes(trial.state) && !canGoBack);
  noWayBack.textContent = noWayBack.hidden ? "" : T.noRollback;
  for (const id of ["trial-confirm", "trial-rollback", "trial-go-back"]) {
    $(id).disabled = !usable;
  }
}

// The countdown runs in the page between two reads of the status; when it reaches 0 the status is
// read again (the node rolls the firmware back then).
function tickTrial() {
  if (view.trial === null || view.trial.state !== "onTrial" || view.restart !== null) {
    return;
  }
  setFact("trial-time", timeLeft());
  if (Date.now() >= view.trialEnd && !view.trialExpiredRead) {
    view.trialExpiredRead = true;
    loadStatus().catch(onUnreachable);
  } else if (Date.now() < view.trialEnd) {
    view.trialExpiredRead = false;
  }
}

function setTrialMessage(text, kind) {
  const message = $("trial-message");
  message.textContent = text;
  message.dataset.kind = kind || "";
}

async function postCommand(name) {
  const reply = await fetch(API + "commands/" + name, {
    method: "POST",
    headers: { Accept: "application/json", "Content-Type": "application/json", ...LANGUAGE_HEADERS },
    body: "{}",
    cache: "no-store",
  });
  const body = await reply.json().catch(() => null);
  if (!reply.ok) {
    throw new HttpError(reply.status, body);
  }
  return body;
}

async function confirmTrial() {
  view.trialBusy = true;
  updateTrialButtons();
  setTrialMessage("", "");
  try {
    await postCommand("confirmUpgrade");
    // The trial's state line says it, in the same words in every tab.
    setTrialMessage("", "");
  } catch (error) {
    setTrialMessage(T.confirmFailed + error.message, "error");
  } finally {
    view.trialBusy = false;
  }
  await loadStatus().catch(onUnreachable);
  updateTrialButtons();
}

// A rollback resets the node: asked first, naming the firmware it goes back to.
function askBeforeRollback(target, current) {
  $("ask-rollback-title").textContent = fill(T.rollbackTitle, { v: target });
  $("ask-rollback-text").textContent = fill(T.rollbackText, { v: target, t: current });
  const dialog = $("ask-rollback");
  return new Promise((resolve) => {
    dialog.addEventListener("close", () => resolve(dialog.returnValue === "confirm"), { once: true });
    dialog.returnValue = "";
    dialog.showModal();
    $("ask-rollback-cancel").focus();
  });
}

async function rollbackTrial() {
  const target = view.trial ? view.trial.fallbackVersion : "";
  const current = view.trial ? view.trial.trialVersion : "";
  view.trialBusy = true;
  updateTrialButtons();
  const confirmed = await askBeforeRollback(target, current);
  view.trialBusy = false;
  updateTrialButtons();
  if (!confirmed) {
    return;
  }
  view.trialBusy = true;
  updateTrialButtons();
  setTrialMessage("", "");
  try {
    await postCommand("rollbackUpgrade");
  } catch (error) {
    view.trialBusy = false;
    setTrialMessage(T.rollbackFailed + error.message, "error");
    await loadStatus().catch(onUnreachable);
    updateTrialButtons();
    return;
  }
  view.trialBusy = false;
  // The node resets into the previous firmware, as after an upgrade.
  watchRestart(false, "rollback", target);
}

// The progress told to a screen reader: the bar that moves, in steps of 10 %.
function speakProgress(label, percent) {
  updateLive("progress", percent > 0 ? label + " " + number(Math.floor(percent / 10) * 10) + " %" : "");
}

function showUpload(percent, speak = true) {
  $("upload-bar").value = percent;
  $("upload-text").textContent = number(percent) + " %";
  if (speak) {
    speakProgress(T.uploadProgress, percent);
  }
}

function showPercent(percent, speak = true) {
  $("install-bar").value = percent;
  $("install-text").textContent = number(percent) + " %";
  if (speak) {
    speakProgress(T.installProgress, percent);
  }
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
  const before = view.nodeAttempt;
  view.nodeAttempt = doc.value.attempt || null;
  if (view.nodeAttempt !== null && before !== null && view.nodeAttempt.id !== before.id && !view.nodeAttempt.ended &&
      !view.uploading && view.restart === null) {
    // Another attempt began: what was said of the one before is no longer the news.
    setMessage("", "");
  }
  showPreviousUpgrade(doc.value.previousUpgrade);
  showTrial(doc.value.trial);
  if (view.restart !== null) {
    return doc;
  }
  if (view.attempt && state === 0 && percent === 0) {
    // An attempt was under way and this process knows of none: the node restarted meanwhile (its
    // reset let go by another client's read of the final status). How it ended is the new process's.
    watchRestart(true, "attempt");
    return doc;
  }
  const upload = doc.value.upload;
  view.remote = upload && upload.state === "receiving" && !view.uploading ? upload : null;
  if (view.remote !== null && state !== 1) {
    const share = upload.bytesExpected > 0
      ? Math.min(100, Math.floor((upload.bytesReceived * 100) / upload.bytesExpected)) : 0;
    const done = upload.bytesExpected > 0
      ? number(share) + " % (" + fill(T.of, { received: size(upload.bytesReceived), total: size(upload.bytesExpected) }) + ")"
      : size(upload.bytesReceived);
    // The bar shows the same share as the line.
    showUpload(share);
    setPhase("remoteUpload", { client: upload.client, done });
    return doc;
  }
  if (state === 1) {
    view.attempt = true;
    view.outcome = null;
    view.logCurrent = true;
    showPercent(percent);
    if (!view.uploading) {
      // The package is whole on the node once its install runs.
      showUpload(100, false);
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
    view.attempt = false;
    if (!view.uploading) {
      setPhase("failed");
    }
  } else if (!view.uploading) {
    if (["refused", "failed"].includes(attemptPhase())) {
      // Nothing of a refused package stays on the node: the bars show no progress for it.
      showUpload(0, false);
    }
    setPhase(...restingPhase());
  }
  return doc;
}

// The phase of a node on which no attempt runs in this process: a trial that asks for attention
// first, then how the attempt this page followed ended, then the trial's end, else idle.
function restingPhase() {
  const trial = view.trial;
  const phase = attemptPhase();
  if (phase === "rollingBack") {
    return ["rollingBack", { v: trial !== null ? trial.fallbackVersion : "" }];
  }
  if (phase === "resetPending" || phase === "restarting") {
    return ["restarting"];
  }
  if (trial !== null && trial.state === "onTrial") {
    return [trial.state];
  }
  // The node's latest attempt was refused: newer than any trial's end.
  if (phase === "refused" && view.outcome === null) {
    return ["refused"];
  }
  if (trial !== null && trial.state === "rolledBack") {
    return [trial.state];
  }
  if (view.outcome !== null) {
    return [view.outcome.phase, view.outcome.values];
  }
  return [trial !== null && trial.state === "confirmed" ? "confirmed" : "idle"];
}

function schedulePoll() {
  clearTimeout(view.pollTimer);
  view.pollTimer = setTimeout(() => {
    loadLogThenStatus().catch(unlessAnswered);
  }, POLL_MS);
}

// A status read that failed: a node that answered with an error (busy, say) is there and is asked
// again at the next poll while an attempt runs; only a node that did not answer is taken for gone.
function unlessAnswered(error) {
  if (!(error instanceof HttpError)) {
    onUnreachable();
  } else if (view.attempt && view.restart === null) {
    schedulePoll();
  }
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
  updateTrialButtons();
}

// The node stopped answering outside a restart the page expects: say so, keep what is shown, and
// try again until it answers; then reload everything, since anything may have changed meanwhile.
function onUnreachable() {
  if (view.restart !== null) {
    view.restart.away = true;
    return;
  }
  if (view.uploading) {
    // This page's own upload is under way: its answer, or its failure, tells whether the node is
    // there; a status that cannot be read meanwhile is no node gone.
    return;
  }
  if (view.trial !== null && view.trial.state === "onTrial") {
    // A node whose firmware is on trial goes away when the trial ends in a rollback (or when the
    // firmware dies): it comes back by itself.
    watchRestart(true, "trial", view.trial.fallbackVersion);
    return;
  }
  if (view.installed) {
    // The last status read was the final one of a successful upgrade: the node went for its reset.
    watchRestart(true);
    return;
  }
  if (view.attempt) {
    // Gone in the middle of an attempt: another client may have read the final status first and
    // let the node reset. The restarted node tells how the attempt ended.
    watchRestart(true, "attempt");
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

// After a successful upgrade (kind "upgrade"), a rollback asked for here ("rollback", to the
// firmware target) or a node that went away while its firmware was on trial ("trial"): fetch the
// status until the node goes away (a fetch fails, the event stream drops, or, after an upgrade, a
// new process answers 0 %), then until it answers again, showing the seconds.
async function watchRestart(away, kind = "upgrade", target = "") {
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
  // What the page knows of the wait: a rollback to its target, a restart it saw begin, or an
  // attempt it lost sight of (which may still run in the same process).
  if (kind === "rollback") {
    setPhase("rollingBack", { v: target });
  } else {
    setPhase(kind === "attempt" ? "lostSight" : "restarting");
  }
  setLink("restarting");
  updateTrialButtons();
  const elapsed = () => (Date.now() - restart.start) / 1000;
  const waitingText = kind === "rollback" ? fill(T.rollingBack, { v: target }) : kind === "trial" ? T.trialRestart
    : kind === "attempt" ? T.state_lostSight + " " : T.waitingRestart;
  const tick = () => {
    const slow = Date.now() - restart.start > RESTART_SLOW_MS;
    setMessage(slow ? T.restartSlow : waitingText + seconds(elapsed()), slow ? "error" : "", "", slow ? T.restartSlow : waitingText.trim());
  };
  tick();
  const ticker = setInterval(tick, 100);
  while (!restart.away) {
    try {
      if (kind === "upgrade") {
        const doc = await getDocument("upgradeStatus");
        if (doc.value.state !== 0 || doc.value.percentComplete !== 100) {
          restart.away = true;
        }
      } else {
        // A rollback's reset waits for nobody: the process after it may already serve, which the
        // firmware it runs tells.
        const doc = await getDocument("upgradeInfo");
        const version = parseExtendedId(doc.value.extendedId).find((r) => r.id === "Version");
        if (target && version && version.text === target) {
          restart.away = true;
        }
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
  ++view.generation;
  view.logCurrent = true;
  view.keptLog = true;
  const followed = view.attempt || kind === "upgrade";
  view.attempt = false;
  let status = null;
  // The restart is over once the node's status is read: until then a request that fails is still
  // part of the wait, not a node gone.
  while (status === null) {
    try {
      // The version first: the trial's texts name it.
      await loadExtendedId();
      [status] = await Promise.all([getDocument("upgradeStatus"), loadLog(true)]);
    } catch (error) {
      // Answering again but not yet whole: the waiting line (and, after a while, its warning) stays.
      await sleep(POLL_MS);
    }
  }
  clearInterval(ticker);
  const took = elapsed();
  view.restart = null;
  view.nodeAttempt = status.value.attempt || view.nodeAttempt;
  if (kind === "attempt" && (status.value.state === 1 || status.value.percentComplete === 100)) {
    // The same process answers, its attempt still running or just ended: only the way to it was lost.
    view.attempt = true;
    setPhase("running");
    view.reachable = false;
    setReachable(true);
    setMessage("", "");
    await loadStatus().catch(onUnreachable);
    return;
  }
  // How the attempt ended, as the restarted node recorded it at its start.
  const previous = (status.value && status.value.previousUpgrade) || { outcome: "none" };
  if (followed && (kind === "upgrade" || kind === "attempt")) {
    view.outcome = previous.outcome === "succeeded" ? { phase: "back", values: { v: view.version } }
      : previous.outcome === "failed" || previous.outcome === "rolledBack" ? { phase: "failed", values: {} } : null;
    if (previous.outcome === "succeeded" || previous.outcome === "rolledBack") {
      // The install ran to its end even where this page saw less of it (the restarted node starts
      // from 0 %); the outcome line says it, and is what is read out.
      showUpload(100, false);
      showPercent(100, false);
    }
  }
  await loadStatus().catch(() => {});
  if (view.phase === "restarting") {
    setPhase(...restingPhase());
  }
  view.reachable = false;
  setReachable(true);
  const trial = view.trial;
  if (trial !== null && trial.state === "rolledBack" && (kind !== "attempt" || previous.outcome === "rolledBack")) {
    // The firmware on trial was rolled back (the node went away for it): said as a rollback, with its reason.
    showRolledBack(trial);
  } else if (kind === "attempt" && previous.outcome !== "succeeded") {
    setMessage(T.failed, "error", previous.reason || previous.statusMessage);
  } else if (trial !== null && trial.state === "onTrial") {
    setMessage(fill(T.backOnTrial, { v: view.version, s: number(took, 1) }), "ok");
  } else {
    setMessage(T.back + view.version + T.backAfter + seconds(took) + ").", "ok");
  }
}

function upload(file, skipValidation) {
  return new Promise((resolve, reject) => {
    const form = new FormData();
    form.append("package", file, file.name);
    form.append("skipValidation", skipValidation ? "true" : "false");
    const request = new XMLHttpRequest();
    request.open("POST", API + "commands/upgrade");
    request.setRequestHeader("Accept", "application/json");
    request.setRequestHeader("Accept-Language", lang);
    // The node records who started an attempt.
    request.setRequestHeader("X-Vx-Client", "page");
    request.upload.onprogress = (event) => {
      if (event.lengthComputable) {
        // 100 % only once the node has taken the package: a refused one was never read whole.
        const percent = Math.min(99, Math.floor((event.loaded * 100) / event.total));
        showUpload(percent);
        if (event.loaded === event.total && view.phase === "uploading") {
          setPhase("checking");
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
        showUpload(100);
        resolve(body);
      } else {
        reject(new HttpError(request.status, body));
      }
    };
    request.onerror = () => reject(new Error(T.uploadFailed));
    request.send(form);
  });
}

// The package as the browser reads it before sending it: a tar, plain or gzip-compressed. Gives
// {version, models, modelNumbers, controllers, tag, signed} from its "-appinfo.xml" member and a
// "Manifest.sig", or null when the file is no archive the page can read.
async function readPackage(file) {
  const head = new Uint8Array(await file.slice(0, 2).arrayBuffer());
  let stream = file.stream();
  if (head[0] === 0x1f && head[1] === 0x8b) {
    if (!window.DecompressionStream) {
      return null;
    }
    stream = stream.pipeThrough(new DecompressionStream("gzip"));
  }
  const reader = stream.getReader();
  let chunks = [];
  let buffered = 0;
  let done = false;
  // Exactly n bytes (fewer at the stream's end), or, with keep false, n bytes passed over.
  const take = async (n, keep = true) => {
    while (buffered < n && !done) {
      const part = await reader.read();
      if (part.done) {
        done = true;
      } else {
        chunks.push(part.value);
        buffered += part.value.length;
      }
    }
    const length = Math.min(n, buffered);
    const out = keep ? new Uint8Array(length) : null;
    let filled = 0;
    while (filled < length) {
      const chunk = chunks[0];
      const used = Math.min(chunk.length, length - filled);
      if (keep) {
        out.set(chunk.subarray(0, used), filled);
      }
      filled += used;
      chunks[0] = chunk.subarray(used);
      if (chunks[0].length === 0) {
        chunks.shift();
      }
    }
    buffered -= length;
    return keep ? out : length;
  };
  const text = (bytes, from, to) => new TextDecoder().decode(bytes.subarray(from, to)).replace(/\0.*$/s, "");
  const found = { version: "", models: [], modelNumbers: [], controllers: [], tag: "", signed: false, appinfo: false };
  try {
    for (let members = 0; members < 10000; members++) {
      const header = await take(512);
      if (header.length < 512 || header.every((b) => b === 0)) {
        break;
      }
      if (text(header, 257, 262) !== "ustar" && !/^[0-7 ]+\0?$/.test(text(header, 148, 156) + "\0")) {
        return null;
      }
      const prefix = text(header, 345, 500);
      const name = (prefix ? prefix + "/" : "") + text(header, 0, 100);
      const size = parseInt(text(header, 124, 136).trim() || "0", 8);
      const padded = Math.ceil(size / 512) * 512;
      const base = name.replace(/^\.\//, "");
      if (base.endsWith("-appinfo.xml") && !base.includes("/") && size < (1 << 20)) {
        const data = await take(padded);
        const xml = new DOMParser().parseFromString(new TextDecoder().decode(data.subarray(0, size)), "application/xml");
        if (xml.getElementsByTagName("parsererror").length) {
          // No XML: the node refuses it with its own reason.
          return null;
        }
        // The root's own elements, as the node reads them (a second firmware tag replaces the first).
        const all = (tag) => Array.from(xml.documentElement.children).filter((e) => e.tagName === tag)
          .map((e) => e.textContent.trim());
        found.version = all("ProductionVersion")[0] || "";
        found.models = all("Model");
        found.modelNumbers = all("ModelNumber");
        found.controllers = all("Controller");
        found.tag = all("CompatibleFirmwareTag").pop() || "";
        found.appinfo = true;
      } else {
        if (base === "Manifest.sig") {
          found.signed = true;
        }
        await take(padded, false);
      }
    }
  } catch (error) {
    return null;
  } finally {
    reader.cancel().catch(() => {});
  }
  return found.appinfo ? found : null;
}

// -1, 0 or 1 as version a is older than, the same as or newer than b (dot-separated numbers).
function compareVersions(a, b) {
  const pa = a.split(".").map(Number);
  const pb = b.split(".").map(Number);
  for (let i = 0; i < Math.max(pa.length, pb.length); i++) {
    const d = (pa[i] || 0) - (pb[i] || 0);
    if (d !== 0) {
      return d < 0 ? -1 : 1;
    }
  }
  return 0;
}

// Shows what the package is and what speaks against it, and resolves true when the operator
// confirms. The package's fit is judged by the node's own rules where the page can judge it: its
// models or model numbers, its controllers, its firmware tag, or none of them named.
function askBeforeInstall(file, found, skipValidation) {
  const facts = [{ id: "file", title: T.pkgFile, text: file.name }];
  const warnings = [];
  if (found === null) {
    warnings.push(T.pkgUnread);
  } else {
    const models = found.models.concat(found.modelNumbers);
    facts.push({ id: "version", title: T.pkgVersion, text: found.version });
    if (models.length) {
      facts.push({ id: "models", title: T.pkgModels, text: models.join(", ") });
    }
    if (found.controllers.length) {
      facts.push({ id: "controllers", title: T.pkgControllers, text: found.controllers.join(", ") });
    }
    if (found.tag) {
      facts.push({ id: "tag", title: T.pkgTag, text: found.tag });
    }
    facts.push({ id: "signed", title: T.pkgSigned, text: found.signed ? T.yes : T.no });
    if (view.version && found.version && compareVersions(found.version, view.version) < 0) {
      warnings.push(fill(T.warnDowngrade, { from: view.version, to: found.version }));
    }
    // What the node does not take, it refuses unless validation is skipped.
    const refused = (text) => warnings.push(skipValidation ? text : text + " " + T.warnRefuses);
    const rows = parseExtendedId(view.extendedId);
    const entry = (id) => (rows.find((r) => r.id === id) || { text: "" }).text.trim();
    const model = entry("Model");
    const modelNumber = entry("ModelNumber");
    if (models.length && (model || modelNumber) && !(model && found.models.includes(model)) &&
        !(modelNumber && found.modelNumbers.includes(modelNumber))) {
      refused(fill(T.warnModel, { models: models.join(", "), node: [model, modelNumber].filter((t) => t).join(", ") }));
    }
    // A controller named by its code ("13") is judged by the node alone, which knows the codes.
    const controller = entry("Controller");
    const isCode = (text) => /^[0-9]+$/.test(text);
    if (found.controllers.length && controller && !isCode(controller) && !found.controllers.some(isCode) &&
        !found.controllers.includes(controller)) {
      refused(fill(T.warnController, { controllers: found.controllers.join(", "), node: controller }));
    }
    const tag = entry("CompatibleFirmwareTag");
    if (found.tag && tag && found.tag !== tag) {
      refused(fill(T.warnTag, { tag: found.tag, node: tag }));
    }
    if (!models.length && !found.controllers.length && !found.tag) {
      refused(T.warnNoFit);
    }
    if (!found.signed) {
      warnings.push(T.warnUnsigned);
    }
  }
  if (skipValidation) {
    warnings.push(T.warnSkip);
  }
  fillList($("ask-facts"), facts);
  $("ask-warnings").replaceChildren(...warnings.map((text) => {
    const item = document.createElement("li");
    item.textContent = text;
    return item;
  }));
  const dialog = $("ask");
  return new Promise((resolve) => {
    dialog.addEventListener("close", () => resolve(dialog.returnValue === "confirm"), { once: true });
    dialog.returnValue = "";
    dialog.showModal();
    $("ask-cancel").focus();
  });
}

// Statuses with which a start is refused before it clears the log (running, reset pending, storage,
// a known-bad checksum, an unreadable package or request): the log then still holds an earlier
// attempt's lines. A refusal by the package check (-10000) comes after the log was cleared.
const REFUSED_BEFORE_LOG = new Set([-1000, -994, -10001, -984, -997]);

async function startUpgrade(event) {
  event.preventDefault();
  const file = $("package").files[0];
  if (!file || view.asking) {
    return;
  }
  const skipValidation = $("skip-validation").checked;
  view.asking = true;
  updateForm();
  let confirmed = false;
  try {
    confirmed = await askBeforeInstall(file, await readPackage(file).catch(() => null), skipValidation);
  } finally {
    view.asking = false;
    updateForm();
  }
  if (!confirmed) {
    $("start").focus();
    return;
  }
  view.uploading = true;
  view.outcome = null;
  view.remote = null;
  setPhase("uploading");
  showUpload(0);
  showPercent(0);
  setMessage("", "");
  // On a phone the bars are what to watch now.
  $("upload-bar").closest(".bars").scrollIntoView({ block: "nearest" });
  const generation = view.generation;
  try {
    await upload(file, skipValidation);
    view.uploading = false;
    view.logCurrent = true;
    // The node took the package: the same file is not offered for another click.
    $("package").value = "";
    choose(null);
    if (view.restart !== null || view.generation !== generation) {
      // The node's events showed the install's end while the answer was on its way: the page
      // watches the restart, or has already seen the node back (an answer handled late, on a busy
      // machine, after the restarted node's first documents). What it shows is the node's now.
      return;
    }
    view.attempt = true;
    setMessage("", "");
    setPhase("running");
  } catch (error) {
    view.uploading = false;
    if (!(error instanceof HttpError) && (view.restart !== null || view.generation !== generation)) {
      // The answer was lost to the restart the install's end began: the restart tells the outcome.
      return;
    }
    showUpload(0);
    if (error instanceof HttpError) {
      // Refused at the door (operators, origin, size, too many tries): the log is not this attempt's.
      const status = error.body ? error.body.status : undefined;
      view.logCurrent = !REFUSED_BEFORE_LOG.has(status) && ![401, 403, 413, 421, 429].includes(error.httpStatus);
      if (error.httpStatus === 401) {
        setOperator("readOnly");
      }
    }
    // The phase first (what the node is in now), then why this attempt did not start.
    const status = await loadStatus().catch(() => null);
    // A refusal answered while the body was still being sent may reach the browser as a reset
    // connection only: the node keeps the refusal's reason in its status.
    const kept = status && status.value && status.value.upload;
    if (error instanceof HttpError && error.httpStatus === 401) {
      setMessage(T.operatorOnly, "error", error.message);
    } else if (error instanceof HttpError) {
      setMessage(T.refused, "error", error.message);
    } else if (kept && kept.state === "refused" && kept.reason) {
      setMessage(T.refused, "error", kept.reason);
    } else {
      setMessage(T.uploadFailed, "error");
    }
    loadLog().catch(() => {});
    return;
  }
  // The node took the package: a status that cannot be read from here on is no failed upload but
  // a node out of sight during its attempt, whose end the node itself tells once it can be read.
  await loadLogThenStatus().catch(onUnreachable);
}

// Each fact once: a line with a key replaces the earlier line of that key (the previous upgrade's
// outcome, which every new stream and every restarted node reports again).
const seenMessages = new Set();
// time: when the node logged it (microseconds since the epoch), shown and kept in order by it; a line
// without one goes last. A line with a key is written anew in place (a text that became truer).
function addNodeMessage(text, level, key, time) {
  const list = $("node-log");
  let item = key !== undefined ? Array.from(list.children).find((li) => li.dataset.key === key) || null : null;
  if (item === null) {
    item = document.createElement("li");
    const later = time !== undefined
      ? Array.from(list.children).find((li) => li.dataset.time !== undefined && Number(li.dataset.time) > time)
      : undefined;
    list.insertBefore(item, later || null);
  }
  if (key !== undefined) {
    item.dataset.key = key;
  }
  item.replaceChildren();
  if (time !== undefined) {
    item.dataset.time = String(time);
    const stamp = document.createElement("time");
    const at = new Date(time / 1000);
    stamp.dateTime = at.toISOString();
    stamp.textContent = at.toLocaleTimeString(lang, { hour12: false });
    item.append(stamp);
  }
  item.append(text);
  item.dataset.level = level || "";
  return item;
}

// The outcome of the attempt before the node's process, from its event or its status document: one
// line per record. An install whose firmware has not yet proved itself on trial is not yet a success.
function showPreviousUpgrade(record) {
  if (!record || typeof record.outcome !== "string") {
    return;
  }
  view.previous = record;
  const trial = view.trial;
  const unproved = record.outcome === "succeeded" && trial !== null && trial.state !== "confirmed" &&
    trial.trialVersion === record.upgradeVersion;
  const outcome = unproved ? T.outcome_onTrial : T["outcome_" + record.outcome] || record.outcome;
  const version = record.upgradeVersion ? " (" + record.upgradeVersion + ")" : "";
  const item = addNodeMessage(T.previousUpgrade + outcome + version,
                              record.outcome === "failed" || record.outcome === "rolledBack" ? "ERROR" : "",
                              "previousUpgrade:" + record.outcome + ":" + (record.upgradeVersion || ""));
  item.dataset.outcome = unproved ? "onTrial" : record.outcome;
}

// The event stream cannot be asked in a language: a node text of a known form comes with its
// translations (texts, by language), any other only as it was written (text).
function inPageLanguage(texts, text) {
  return (texts && texts[lang]) || text;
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
    if (view.trial !== null && view.trial.state === "onTrial") {
      watchRestart(true, "trial", view.trial.fallbackVersion);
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
      loadLogThenStatus().catch(unlessAnswered);
    }
    if (data && typeof data.path === "string" && data.path.endsWith("/upgradeHistory")) {
      loadHistory().catch(() => {});
    }
  };
  // The attempt at each change of its phase or progress (another client's upload too): the status
  // is read again, one read at a time, the last change read once more after one under way.
  let statusRead = null;
  const readStatusAgain = () => {
    if (statusRead !== null) {
      statusRead.again = true;
      return;
    }
    statusRead = { again: false };
    loadLogThenStatus().catch(unlessAnswered).finally(() => {
      const again = statusRead.again;
      statusRead = null;
      if (again) {
        readStatusAgain();
      }
    });
  };
  events.addEventListener("attempt", () => {
    if (view.restart === null) {
      readStatusAgain();
    }
  });
  // Notifications arrive as events named after their type.
  for (const type of ["CREATED", "UPDATED", "DELETED", "EMBEDDED_UPDATED"]) {
    events.addEventListener(type, onNotification);
  }
  events.addEventListener("log", (message) => {
    try {
      const entry = JSON.parse(message.data);
      // The previous upgrade's routine report arrives as a value ("previousUpgrade"), shown from there.
      // A stream that reconnects is sent the kept entries again, and a node that comes back logs its
      // report of the previous upgrade again, at another time: each is shown once.
      const fact = JSON.stringify([entry.level, entry.tag, entry.message]);
      if (entry.tag !== "CheckUpgradeStatus" && !seenMessages.has(fact)) {
        seenMessages.add(fact);
        addNodeMessage(inPageLanguage(entry.texts, entry.message), entry.level, undefined,
                       typeof entry.time === "number" ? entry.time : undefined);
      }
    } catch (error) {
      // a line that is not JSON is not ours
    }
  });
  events.addEventListener("previousUpgrade", (message) => {
    try {
      showPreviousUpgrade(JSON.parse(message.data));
    } catch (error) {
      // a record that is not JSON is not ours
    }
  });
  // The trial's state at each change (started, confirmed, rolled back), and the last one again on a
  // new stream: the same object as the status document's "trial".
  events.addEventListener("trial", (message) => {
    let trial = null;
    try {
      trial = JSON.parse(message.data);
    } catch (error) {
      return;
    }
    if (view.restart !== null || trial === null) {
      return;
    }
    // The event's reason is the node's English: the status document gives the trial with its
    // reason in this page's language, and the attempt with it.
    loadStatus().catch(() => {});
  });
  // An attempt ended, here or by another client: what the node reports about itself may have changed.
  events.addEventListener("upgradeStopped", (message) => {
    try {
      const record = JSON.parse(message.data);
      if (record.outcome === "failed" && view.restart === null) {
        setMessage(T.failed, "error", inPageLanguage(record.statusTexts, record.statusMessage));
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
  $("file-name").textContent = file ? file.name + " (" + size(file.size) + ")" : "";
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
  // A file dropped anywhere on the page is taken as if dropped on the zone (when the form takes
  // one), never opened by the browser in place of the page.
  window.addEventListener("dragover", (event) => event.preventDefault());
  window.addEventListener("drop", (event) => {
    event.preventDefault();
    if (!drop.contains(event.target) && event.dataTransfer && event.dataTransfer.files.length &&
        !$("upgrade-fields").disabled) {
      $("package").files = event.dataTransfer.files;
      choose(event.dataTransfer.files[0]);
    }
  });
  // Leaving or reloading the page cancels an upload: the browser asks first.
  window.addEventListener("beforeunload", (event) => {
    if (view.uploading) {
      event.preventDefault();
      event.returnValue = "";
    }
  });
  $("trial-confirm").addEventListener("click", confirmTrial);
  $("trial-rollback").addEventListener("click", rollbackTrial);
  $("trial-go-back").addEventListener("click", rollbackTrial);
  setInterval(tickTrial, 250);
}

// An operator token in the page's address ("#token=...", as the node's start prints it) is taken out
// of the address before anything else, so that no history entry or bookmark keeps it, and
// exchanged once for the node's cookie, which the page never sees (HttpOnly).
// Whenever one appears: at the start, and when a link with a token is pasted into an open tab.
const OPERATOR_KEY = "vxPageOperator";
async function exchangeToken() {
  const match = /(?:^#|&)token=([^&]*)/.exec(location.hash);
  if (!match) {
    return;
  }
  history.replaceState(null, "", location.pathname + location.search);
  try {
    const reply = await fetch("/session", {
      method: "POST",
      headers: { Authorization: "Bearer " + decodeURIComponent(match[1]), ...LANGUAGE_HEADERS },
      credentials: "same-origin",
      cache: "no-store",
    });
    if (!reply.ok) {
      const body = await reply.json().catch(() => null);
      setMessage(T.tokenRefused, "error", body && body.message);
      rememberOperator(false);
    } else {
      if ($("message").textContent === T.tokenRefused || $("message").textContent === T.operatorOnly) {
        setMessage("", "");
      }
      rememberOperator(true);
    }
  } catch (error) {
    setMessage(T.tokenRefused, "error");
  }
  await showOperator();
}

// The cookie is the browser's session's and the page never sees it (HttpOnly): the tab keeps for
// itself whether its exchange was taken.
function rememberOperator(taken) {
  try {
    if (taken) {
      sessionStorage.setItem(OPERATOR_KEY, "1");
    } else {
      sessionStorage.removeItem(OPERATOR_KEY);
    }
  } catch (error) {
    // no storage: the page learns it again from the node's answers
  }
}

function setOperator(state) {
  const badge = $("operator");
  badge.hidden = false;
  badge.dataset.state = state;
  badge.textContent = T["operator_" + state];
  if (state === "readOnly") {
    rememberOperator(false);
  }
}

// Read-only or operator, before any change is tried: a node without an operator token takes an
// exchange without one; with a token, the tab is an operator once its own exchange was taken.
async function showOperator() {
  let open = false;
  try {
    const reply = await fetch("/session", { method: "POST", headers: LANGUAGE_HEADERS, credentials: "same-origin",
                                            cache: "no-store" });
    open = reply.ok;
  } catch (error) {
    return;
  }
  let taken = false;
  try {
    taken = sessionStorage.getItem(OPERATOR_KEY) === "1";
  } catch (error) {
    taken = false;
  }
  setOperator(open || taken ? "operator" : "readOnly");
}

// The language switch: the choice is kept in this browser, and the page is loaded again in it (every
// text, the page's and the node's, comes anew). Not while an upload or a restart is under way.
function wireLanguage() {
  const select = $("language");
  select.setAttribute("aria-label", T.languageLabel);
  select.replaceChildren(...Object.keys(TEXTS).filter((code) => nodeLanguages.includes(code)).map((code) => {
    const option = document.createElement("option");
    option.value = code;
    option.lang = code;
    option.textContent = LANGUAGE_NAMES[code] || code;
    option.selected = code === lang;
    return option;
  }));
  // Nothing to switch between on a node with one language.
  select.hidden = select.options.length < 2;
  select.addEventListener("change", () => {
    if (view.uploading || view.restart !== null) {
      select.value = lang;
      return;
    }
    try {
      localStorage.setItem(LANGUAGE_KEY, select.value);
    } catch (error) {
      return;
    }
    location.reload();
  });
}

async function main() {
  nodeLanguages = await loadNodeLanguages();
  lang = pickLanguage();
  T = TEXTS[lang];
  LANGUAGE_HEADERS = { "Accept-Language": lang };
  document.documentElement.lang = lang;
  wireLanguage();
  document.title = T.title;
  for (const element of document.querySelectorAll("[data-t]")) {
    element.textContent = T[element.dataset.t];
  }
  setLink("connecting");
  await exchangeToken();
  if ($("operator").hidden) {
    showOperator().catch(() => {});
  }
  window.addEventListener("hashchange", () => exchangeToken().catch(() => {}));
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
