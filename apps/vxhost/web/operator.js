// Node page: the operator token in the address, exchanged for the node's cookie, and the
// operator state the page shows.
import { LANGUAGE_HEADERS, T } from "./texts.js";
import { $, setMessage } from "./view.js";

// An operator token in the page's address ("#token=...", as the node's start prints it) is taken out
// of the address before anything else, so that no history entry or bookmark keeps it, and
// exchanged once for the node's cookie, which the page never sees (HttpOnly).
// Whenever one appears: at the start, and when a link with a token is pasted into an open tab.
export const OPERATOR_KEY = "vxPageOperator";
export async function exchangeToken() {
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
export function rememberOperator(taken) {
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

export function setOperator(state) {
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
export async function showOperator() {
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
