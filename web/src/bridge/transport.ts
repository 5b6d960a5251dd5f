// The page's one way to the backend. In the window, calls go through the
// script message handler "kestrune" and events arrive through
// window.__kestruneEvent; under the development host the same calls use
// POST /call/<Operation> and the /events stream. A failed call rejects with
// the error's text alone, so callers show it as it is.

import type { PageEvents } from "./types";

type Listener = (data: unknown) => void;

interface WebKitBridge {
  postMessage(message: string): Promise<string>;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: Record<string, WebKitBridge | undefined> };
    __kestruneEvent?: (event: { name: string; data: unknown }) => void;
    kestrune?: unknown;
  }
}

const listeners = new Map<string, Set<Listener>>();

function bridge(): WebKitBridge | undefined {
  return typeof window === "undefined" ? undefined : window.webkit?.messageHandlers?.kestrune;
}

function dispatch(event: { name: string; data: unknown }): void {
  for (const fn of listeners.get(event.name) ?? []) fn(event.data);
}

function errorText(err: unknown): string {
  if (typeof err === "string") return err;
  if (err instanceof Error) return err.message;
  return String(err);
}

export async function call<T>(name: string, args: unknown[]): Promise<T> {
  const argsJson = JSON.stringify(args);
  const b = bridge();
  if (b) {
    let answer: string;
    try {
      answer = await b.postMessage(JSON.stringify({ name, args: JSON.parse(argsJson) }));
    } catch (err) {
      throw errorText(err);
    }
    return JSON.parse(answer) as T;
  }
  let res: Response;
  try {
    res = await fetch(`/call/${name}`, { method: "POST", body: argsJson, credentials: "same-origin" });
  } catch (err) {
    throw errorText(err);
  }
  const body = await res.json();
  if (!res.ok) throw typeof body?.error === "string" ? body.error : `${name} failed`;
  return body as T;
}

// Subscribes to a named page event; returns the function that unsubscribes.
export function on<K extends keyof PageEvents>(name: K, fn: (data: PageEvents[K]) => void): () => void {
  let set = listeners.get(name);
  if (!set) {
    set = new Set();
    listeners.set(name, set);
  }
  const listener = fn as Listener;
  set.add(listener);
  return () => {
    listeners.get(name)?.delete(listener);
  };
}

let started = false;

// Connects the event stream once; events the backend sent before this were
// held for the page.
export function startEvents(): void {
  if (started || typeof window === "undefined") return;
  started = true;
  if (bridge()) {
    window.__kestruneEvent = dispatch;
    window.webkit?.messageHandlers?.kestruneReady?.postMessage("ready");
  } else if (typeof EventSource !== "undefined") {
    new EventSource("/events").onmessage = (m) => dispatch(JSON.parse(m.data));
  }
}

// For unit tests: deliver an event as the backend would.
export function dispatchForTesting<K extends keyof PageEvents>(name: K, data: PageEvents[K]): void {
  dispatch({ name, data });
}
