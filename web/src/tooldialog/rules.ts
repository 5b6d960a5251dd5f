import type { MCPServer, Space } from "../bridge/types";
import { type Cleaned, keepOnly, removedMessage } from "../main/rules";

export type FieldKind = "toolName" | "url" | "command";

const kAllowed: Record<FieldKind, RegExp> = {
  toolName: /^[\p{L}\p{N}_-]$/u,
  url: /^[^;|`\s]$/u,
  command: /^[^;&|`$]$/u,
};

export function cleanField(kind: FieldKind, value: string): Cleaned & { message: string } {
  const cleaned = keepOnly(value, kAllowed[kind]);
  let message = removedMessage(cleaned.removed);
  if (message && kind === "url") message += ". Use %20 or + for spaces.";
  return { ...cleaned, message };
}

export function isDuplicateName(name: string, existing: string[]): boolean {
  const lower = name.toLowerCase();
  return existing.some((n) => n.toLowerCase() === lower);
}

export interface Row {
  key: string;
  value: string;
}

// Rows with both halves filled, trimmed; a later row with the same key wins.
export function rowsToObject(rows: Row[]): Record<string, string> {
  const out: Record<string, string> = {};
  for (const r of rows) {
    const key = r.key.trim();
    const value = r.value.trim();
    if (key && value) out[key] = value;
  }
  return out;
}

export function objectToRows(obj: Record<string, string> | null | undefined): Row[] {
  return Object.entries(obj ?? {}).map(([key, value]) => ({ key, value }));
}

export interface ToolForm {
  type: "url" | "command";
  url: string;
  command: string;
  args: string[];
  env: Row[];
  headers: Row[];
  isStdioForced: boolean;
}

// Rows of the type not shown go along too: switching type does not lose them.
export function buildServer(form: ToolForm): { server: MCPServer; isStdioForced: boolean } {
  const common = { env: rowsToObject(form.env), headers: rowsToObject(form.headers) };
  if (form.type === "url") {
    return { server: { url: form.url, command: "", args: [], ...common }, isStdioForced: form.isStdioForced };
  }
  return {
    server: { url: "", command: form.command, args: form.args.filter((a) => a.trim() !== ""), ...common },
    isStdioForced: false,
  };
}

const withoutMcp = (s: string) => s.replace(/\/mcp$/, "");

export function spaceForUrl(spaces: Space[], url: string): Space | undefined {
  if (!url) return undefined;
  return spaces.find((s) => withoutMcp(s.endpoint) === withoutMcp(url));
}

export function spaceUrl(space: Space): string {
  return space.endpoint.endsWith("/mcp") ? space.endpoint : space.endpoint + "/mcp";
}

// A name the user typed stays; one that came from another space follows.
export function nameAfterSpace(current: string, picked: Space, spaces: Space[]): string {
  if (current.trim() === "") return picked.name;
  if (spaces.some((s) => s.id !== picked.id && s.name === current)) return picked.name;
  return current;
}

export function withAuthorization(rows: Row[], apiKey: string): Row[] {
  const kept = rows.filter(
    (r) => r.key.toLowerCase() !== "authorization" && !(r.key.trim() === "" && r.value.trim() === ""),
  );
  return [...kept, { key: "Authorization", value: "Bearer " + apiKey }];
}

// The backend's text when it kept the change but could not write the
// client's file: the tool is saved, so the dialog closes (a second try would
// add it twice) and the text is shown on the page instead.
export const kClientFileUnchanged = "the client file was not changed";
export function keptDespite(errorText: string): boolean {
  return errorText.startsWith(kClientFileUnchanged);
}
