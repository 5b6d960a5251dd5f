import type { SecurityAlertPayload } from "../bridge/types";

// Alerts are answered strictly in the order they arrived: only the first
// is ever shown, and answering removes exactly that one.
export function appendAlert(queue: SecurityAlertPayload[], alert: SecurityAlertPayload): SecurityAlertPayload[] {
  return [...queue, alert];
}

export function dropAnswered(queue: SecurityAlertPayload[], alertId: string): SecurityAlertPayload[] {
  if (queue.length === 0 || queue[0].alertId !== alertId) return queue;
  return queue.slice(1);
}

// An alert that closed by itself leaves the queue wherever it stands.
export function dropClosed(queue: SecurityAlertPayload[], alertId: string): SecurityAlertPayload[] {
  const rest = queue.filter((a) => a.alertId !== alertId);
  return rest.length === queue.length ? queue : rest;
}

// What the user is told when the alert in front of them closed by itself.
export function closedText(reason: string, alert: SecurityAlertPayload | undefined): string {
  const what = alert && hasSubject(alert) ? `The alert for ${alert.methodName} of ${alert.toolName}` : "An alert";
  // Decided by what the user answered to an earlier alert, either way.
  if (reason === "answered") return `${what} closed: your earlier answer covers it.`;
  // Answered from the desktop notification, without this window.
  if (reason === "notification-allowed") return `${what} closed: you allowed it from the desktop notification.`;
  if (reason === "notification-blocked") {
    return `${what} closed: you blocked it from the desktop notification. The call was refused.`;
  }
  const why =
    reason === "timeout"
      ? "nobody answered in time"
      : reason === "cancelled"
        ? "the app cancelled the call"
        : reason === "disconnected"
          ? "the app disconnected"
          : "it was withdrawn";
  return `${what} closed: ${why}. The call was refused.`;
}

export function alertTitle(alert: SecurityAlertPayload): string {
  return alert.title ? alert.title : "Security Alert";
}

// Whether the payload says who calls what; older payloads carry only the
// question text.
export function hasSubject(alert: SecurityAlertPayload): boolean {
  return typeof alert.methodName === "string" && alert.methodName !== "";
}

// "" when the alert shown is the only one.
export function waitingText(queueLength: number): string {
  const more = queueLength - 1;
  if (more <= 0) return "";
  return more === 1 ? "1 more alert is waiting" : `${more} more alerts are waiting`;
}

// The call's arguments as a person reads them: one "name: value" line per
// member, nested values indented below their name, and strings as their own
// text (line breaks and quotes as they are, never JSON escapes).
export function argumentsText(args: unknown): string {
  if (args === null || args === undefined) return "No arguments";
  if (typeof args === "object" && !Array.isArray(args) && Object.keys(args as object).length === 0) {
    return "No arguments";
  }
  return valueLines(args, "").join("\n");
}

function scalarText(v: unknown): string {
  if (v === null) return "null";
  if (Array.isArray(v)) return "[]";
  if (typeof v === "object") return "{}";
  if (typeof v === "string") return v;
  return String(v);
}

function indentBlock(text: string, indent: string): string[] {
  return text.split("\n").map((line) => indent + line);
}

function valueLines(v: unknown, indent: string): string[] {
  if (Array.isArray(v)) {
    if (v.length === 0) return [indent + "[]"];
    return v.flatMap((item) => memberLines("-", item, indent));
  }
  if (v !== null && typeof v === "object") {
    const entries = Object.entries(v as Record<string, unknown>);
    if (entries.length === 0) return [indent + "{}"];
    return entries.flatMap(([name, item]) => memberLines(name + ":", item, indent));
  }
  return indentBlock(scalarText(v), indent);
}

function memberLines(label: string, item: unknown, indent: string): string[] {
  const nested = item !== null && typeof item === "object" && (Array.isArray(item) ? item.length : Object.keys(item).length);
  const multiline = typeof item === "string" && item.includes("\n");
  if (!nested && !multiline) return [`${indent}${label} ${scalarText(item)}`];
  if (multiline) return [indent + label, ...indentBlock(item as string, indent + "  ")];
  return [indent + label, ...valueLines(item, indent + "  ")];
}
