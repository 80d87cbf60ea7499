// Node page: its own texts in each language, the language it shows, and numbers and sizes as
// that language writes them.

export const TEXTS = {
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
    history_installed: "installed, on trial",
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
    state_rolledBackAsked: "The node runs firmware {v} again, as asked",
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
    history_installed: "installiert, in Erprobung",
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
    state_rolledBackAsked: "Der Knoten läuft wieder mit Firmware {v}, wie verlangt",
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

// The languages the node's catalogues serve, as the node tells them (start-up reads them first): the
// page uses one language for all it shows, one that it and the node both have. English, the node's
// own texts, when the node has not told.
export let nodeLanguages = ["en"];
export const LANGUAGE_KEY = "vxPageLanguage";
export const LANGUAGE_NAMES = { en: "English", de: "Deutsch" };

// The operator's own choice on this page first, then the first of the browser's languages that the
// page and the node both have, else English.
export function pickLanguage() {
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

export async function loadNodeLanguages() {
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

// Chosen by useLanguage once the node has told its languages.
export let lang = "en";
export let T = TEXTS[lang];
// Sent with every request, so that the node's texts (option texts, reasons) are those of the page.
export let LANGUAGE_HEADERS = { "Accept-Language": lang };

// The node's languages, as loadNodeLanguages read them: the page's language is chosen among them.
export function useLanguage(languages) {
  nodeLanguages = languages;
  lang = pickLanguage();
  T = TEXTS[lang];
  LANGUAGE_HEADERS = { "Accept-Language": lang };
}

// A text of TEXTS with its {name} places filled.
export const fill = (text, values) => text.replace(/\{(\w+)\}/g, (all, name) => (values[name] ?? ""));
// Numbers and sizes as the page's language writes them.
export const number = (value, digits = 0, minDigits = digits) =>
  new Intl.NumberFormat(lang, { maximumFractionDigits: digits, minimumFractionDigits: minDigits }).format(value);
export const MIB = 1024 * 1024;
// "200 MiB", "1.5 MiB" ("1,5 MiB" in German), "64 KiB".
export const size = (bytes) => bytes >= MIB ? number(bytes / MIB, 1, 0) + " MiB" : number(Math.ceil(bytes / 1024)) + " KiB";
// Seconds with one decimal: "0.3 s", "0,3 s".
export const seconds = (value) => number(value, 1) + T.seconds;
// A name of the extended identity as words: "HardwareRevision" gives "Hardware revision".
export const extendedLabel = (name) => T.extended[name] ||
  name.replace(/([a-z0-9])([A-Z])/g, "$1 $2").replace(/ ([A-Z])(?=[a-z])/g, (all, c) => " " + c.toLowerCase());
