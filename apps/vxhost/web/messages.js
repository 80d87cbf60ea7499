// Node page: the upgrade history, the upgrade log and the node's messages.
import { getDocument } from "./api.js";
import { lang, T } from "./texts.js";
import { $, view } from "./view.js";

// The node's attempts, newest first: time, versions, who started it, how it ended and why.
export async function loadHistory() {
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
export async function loadLog(keepShown) {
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

// Each fact once: a line with a key replaces the earlier line of that key (the previous upgrade's
// outcome, which every new stream and every restarted node reports again).
export const seenMessages = new Set();
// time: when the node logged it (microseconds since the epoch), shown and kept in order by it; a line
// without one goes last. A line with a key is written anew in place (a text that became truer).
export function addNodeMessage(text, level, key, time) {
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
export function showPreviousUpgrade(record) {
  if (!record || typeof record.outcome !== "string") {
    return;
  }
  view.previous = record;
  if (record.outcome === "succeeded" && !view.trialKnown) {
    // A success before the trial is known may be a firmware still on trial: said once it is.
    return;
  }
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
export function inPageLanguage(texts, text) {
  return (texts && texts[lang]) || text;
}
