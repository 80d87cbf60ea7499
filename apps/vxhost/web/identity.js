// Node page: the identity and extended identity cards.
import { getDocument } from "./api.js";
import { extendedLabel, T } from "./texts.js";
import { $, view } from "./view.js";

// The text of a value as the page shows it: an option text from the schema, else the page's own
// text for values the schema offers no option for, else the value itself.
export function displayValue(id, schema, value) {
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

export function orderedMembers(doc) {
  const properties = (doc.schema && doc.schema.properties) || {};
  return Object.keys(doc.value || {}).sort((a, b) => {
    const sa = properties[a] ? properties[a].sortOrder || 0 : 0;
    const sb = properties[b] ? properties[b].sortOrder || 0 : 0;
    return sa - sb;
  }).map((id) => ({ id, schema: properties[id] || {}, value: doc.value[id] }));
}

export function fillList(list, rows) {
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

export async function loadIdentity() {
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
export function parseExtendedId(xmlText) {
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

export async function loadExtendedId() {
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
export function showFleet(info) {
  const line = $("fleet");
  const running = ["downloading", "downloaded", "installing"].includes(info.fleetPhase);
  line.hidden = !info.fleetServer;
  line.dataset.running = running ? "true" : "false";
  line.textContent = info.fleetServer
    ? T.fleetServer + " " + info.fleetServer + (running ? " — " + T.fleetRunning.replace("%s", info.fleetAction) : "")
    : "";
}
