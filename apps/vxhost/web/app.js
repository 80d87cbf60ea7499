// Node page: start-up: the language, the token, the event stream and the first reads. Plain ES
// modules, no framework; the texts of the server's documents (option texts, refusal messages)
// come translated from the server, the page's own from texts.js.
import { getDocument } from "./api.js";
import { loadExtendedId, loadIdentity } from "./identity.js";
import { addNodeMessage, inPageLanguage, loadHistory, seenMessages, showPreviousUpgrade } from "./messages.js";
import { exchangeToken, showOperator } from "./operator.js";
import { lang, LANGUAGE_KEY, LANGUAGE_NAMES, loadNodeLanguages, nodeLanguages, T, TEXTS, useLanguage } from "./texts.js";
import { loadLogThenStatus, loadStatus, onUnreachable, reconnect, reloadAll, unlessAnswered, watchRestart, wireForm } from "./upgrade.js";
import { $, setLink, setMessage, view } from "./view.js";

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
  useLanguage(await loadNodeLanguages());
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
