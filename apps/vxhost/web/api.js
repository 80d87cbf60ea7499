// Node page: the node's REST resources, as the page asks them.
import { LANGUAGE_HEADERS } from "./texts.js";

export const API = "/internal/platform/";

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export class HttpError extends Error {
  constructor(httpStatus, body) {
    super(body && body.message ? body.message : "HTTP " + httpStatus);
    this.httpStatus = httpStatus;
    this.body = body;
  }
}

export async function getDocument(name) {
  const reply = await fetch(API + name, { headers: { Accept: "application/json", ...LANGUAGE_HEADERS }, cache: "no-store" });
  const body = await reply.json().catch(() => null);
  if (!reply.ok) {
    throw new HttpError(reply.status, body);
  }
  return body;
}

export async function postCommand(name) {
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
