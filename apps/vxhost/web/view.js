// Node page: what the page knows and the lines every card shares: the state line, the message,
// the live region, the bars, the form's use.
import { fill, number, T } from "./texts.js";

// Status fetches while an attempt runs, and after its success until the node goes away: the node
// resets once a client has fetched the final status, so fetching often brings it back quickly.
export const POLL_MS = 200;
export const RECONNECT_MS = 1000;
export const RESTART_SLOW_MS = 180000;

export const $ = (id) => document.getElementById(id);

// What the page knows. phase is what the upgrade section's state line shows: idle, refused, uploading,
// checking, running, remoteUpload, back, failed, restarting, lostSight, rollingBack, onTrial,
// confirmed, rolledBack, rolledBackAsked, unreachable.
export const view = {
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
  trialKnown: false,  // the node's trial (or that it runs none) was read
};

// Phases of the node's attempt in which no package is taken and no restart is over: the form waits.
export const ATTEMPT_BUSY = new Set(["receiving", "checking", "installing", "resetPending", "restarting", "rollingBack"]);
export const attemptPhase = () => (view.nodeAttempt && view.nodeAttempt.phase) || "none";

export function setLink(state) {
  const badge = $("link");
  badge.dataset.state = state;
  badge.textContent = T[state];
}

// What a screen reader is told: the state, the message and its reason, the progress in 10 % steps.
// Written only when one of them changes, never by the restart's counter.
export const live = { state: "", message: "", detail: "", progress: "" };
export function updateLive(part, text) {
  if (live[part] === text) {
    return;
  }
  live[part] = text;
  $("live").textContent = [live.state, live.message, live.detail, live.progress].filter((t) => t).join(" ");
}

// live false: a line that changes often (the restart's seconds), told once, when it begins.
export function setMessage(text, kind, detail, spoken = text) {
  const message = $("message");
  message.textContent = text;
  message.dataset.kind = kind || "";
  $("detail").textContent = detail || "";
  updateLive("message", spoken);
  updateLive("detail", detail || "");
}

export function setPhase(phase, values) {
  view.phase = phase;
  view.phaseValues = values || {};
  $("state").textContent = fill(T["state_" + phase], view.phaseValues);
  $("state").dataset.state = phase;
  updateLive("state", $("state").textContent);
  updateForm();
}

// The form takes a package only while the node is reachable and nothing else is under way.
export function updateForm() {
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

// The progress told to a screen reader: the bar that moves, in steps of 10 %.
export function speakProgress(label, percent) {
  updateLive("progress", percent > 0 ? label + " " + number(Math.floor(percent / 10) * 10) + " %" : "");
}

export function showUpload(percent, speak = true) {
  $("upload-bar").value = percent;
  $("upload-text").textContent = number(percent) + " %";
  if (speak) {
    speakProgress(T.uploadProgress, percent);
  }
}

export function showPercent(percent, speak = true) {
  $("install-bar").value = percent;
  $("install-text").textContent = number(percent) + " %";
  if (speak) {
    speakProgress(T.installProgress, percent);
  }
}
