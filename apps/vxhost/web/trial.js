// Node page: the trial card: the firmware on trial, its countdown, confirm and roll back.
import { postCommand } from "./api.js";
import { showPreviousUpgrade } from "./messages.js";
import { fill, number, T } from "./texts.js";
import { loadStatus, onUnreachable, restingPhase, watchRestart } from "./upgrade.js";
import { $, setMessage, setPhase, updateForm, view } from "./view.js";

// The trial of the firmware the node runs since its last slot switch: what state it is in, how
// much of it is left, and the buttons that apply (confirm and roll back during it, go back to the
// previous firmware after it while that is whole).
export function showTrial(trial) {
  const section = $("trial-section");
  view.trialKnown = true;
  if (!trial || typeof trial !== "object" || !trial.state) {
    view.trial = null;
    section.hidden = true;
    updateForm();
    showPreviousUpgrade(view.previous);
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
  section.dataset.reason = trial.reasonKind || "";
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
  if (["idle", "back", "onTrial", "confirmed", "rolledBack", "rolledBackAsked", "refused"].includes(view.phase)) {
    setPhase(...restingPhase());
  }
  updateForm();
}

// A rollback's line: a failure of the firmware on trial with its reason, or what a client asked for.
export function showRolledBack(trial) {
  if (trial.reasonKind === "requested") {
    setMessage(fill(T.rolledBackAsked, { v: trial.fallbackVersion }), "ok");
  } else {
    setMessage(fill(T.rolledBackTo, { v: trial.fallbackVersion, reason: trial.reason }), "error");
  }
}

export function setFact(id, text) {
  const dd = $(id);
  const shown = text !== null && text !== undefined;
  dd.textContent = shown ? text : "";
  dd.classList.toggle("gone", !shown);
  dd.previousElementSibling.classList.toggle("gone", !shown);
}

export function timeLeft() {
  const left = Math.max(0, Math.ceil((view.trialEnd - Date.now()) / 1000));
  const minutes = Math.floor(left / 60);
  return minutes > 0 ? number(minutes) + T.minutes + number(left % 60) + T.seconds : number(left) + T.seconds;
}

export function updateTrialButtons() {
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
export function tickTrial() {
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

export function setTrialMessage(text, kind) {
  const message = $("trial-message");
  message.textContent = text;
  message.dataset.kind = kind || "";
}

export async function confirmTrial() {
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
export function askBeforeRollback(target, current) {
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

export async function rollbackTrial() {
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
