// Node page: the upgrade card: the package's question, the upload, the status, the restart.
import { API, getDocument, HttpError, sleep } from "./api.js";
import { fillList, loadExtendedId, loadIdentity, parseExtendedId } from "./identity.js";
import { loadHistory, loadLog, showPreviousUpgrade } from "./messages.js";
import { setOperator } from "./operator.js";
import { fill, lang, number, seconds, size, T } from "./texts.js";
import { confirmTrial, rollbackTrial, showRolledBack, showTrial, tickTrial, updateTrialButtons } from "./trial.js";
import { $, attemptPhase, POLL_MS, RECONNECT_MS, RESTART_SLOW_MS, setLink, setMessage, setPhase, showPercent, showUpload, updateForm, view } from "./view.js";

// Identity, extended identity, status and log: everything the node can have changed.
export function reloadAll(keepShown) {
  // The history is shown where the node has one; a node without it still works.
  loadHistory().catch(() => {});
  return Promise.all([loadIdentity(), loadExtendedId(), loadStatus(), loadLog(keepShown)]);
}

// The page's phase from the status document: "completed" with 0 % is a node on which nothing has
// run, with 100 % one that installed an upgrade and is about to restart.
// The log before the status: the status read that finds a successful install's end lets the node
// restart, and the restarted process has no log. An empty answer keeps the lines shown.
export async function loadLogThenStatus() {
  try {
    await loadLog(true);
  } catch (error) {
    if (!(error instanceof HttpError)) {
      throw error;
    }
  }
  return loadStatus();
}

export async function loadStatus() {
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
  if (view.attempt && state === 0 && percent === 0 && !["receiving", "checking", "installing"].includes(attemptPhase())) {
    // An attempt was under way and this process knows of none: the node restarted meanwhile (its
    // reset let go by another client's read of the final status). How it ended is the new process's.
    // An attempt the node still checks or installs is no restart: its install has not begun yet.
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
export function restingPhase() {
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
    // A rollback a client asked for is no failure of the firmware.
    return trial.reasonKind === "requested" ? ["rolledBackAsked", { v: trial.fallbackVersion }] : [trial.state];
  }
  if (view.outcome !== null) {
    return [view.outcome.phase, view.outcome.values];
  }
  return [trial !== null && trial.state === "confirmed" ? "confirmed" : "idle"];
}

export function schedulePoll() {
  clearTimeout(view.pollTimer);
  view.pollTimer = setTimeout(() => {
    loadLogThenStatus().catch(unlessAnswered);
  }, POLL_MS);
}

// A status read that failed: a node that answered with an error (busy, say) is there and is asked
// again at the next poll while an attempt runs; only a node that did not answer is taken for gone.
export function unlessAnswered(error) {
  if (!(error instanceof HttpError)) {
    onUnreachable();
  } else if (view.attempt && view.restart === null) {
    schedulePoll();
  }
}

export function setReachable(reachable) {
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
export function onUnreachable() {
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

export async function reconnect() {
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
export async function watchRestart(away, kind = "upgrade", target = "") {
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

export function upload(file, skipValidation) {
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
export async function readPackage(file) {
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
export function compareVersions(a, b) {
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
export function askBeforeInstall(file, found, skipValidation) {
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
export const REFUSED_BEFORE_LOG = new Set([-1000, -994, -10001, -984, -997]);

export async function startUpgrade(event) {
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

export function choose(file) {
  $("file-name").textContent = file ? file.name + " (" + size(file.size) + ")" : "";
  updateForm();
}

export function wireForm() {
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
