import type { ArgumentRule, ConditionKind, RuleCondition, RuleDecision } from "../bridge/types";

// The rule editor's own form of a condition: every value as the text in
// its field ("equals" holds JSON text, so 3 stays a number and "3" a text).
export interface DraftCondition {
  argument: string;
  kind: ConditionKind;
  text: string;
}
export interface RuleDraft {
  method: string;
  decision: RuleDecision;
  conditions: DraftCondition[];
}

export const kDecisions: ReadonlyArray<{ value: RuleDecision; label: string }> = [
  { value: "allow", label: "Allow" },
  { value: "ask", label: "Ask" },
  { value: "block", label: "Block" },
];

export const kConditionKinds: ReadonlyArray<{ value: ConditionKind; label: string }> = [
  { value: "equals", label: "is exactly" },
  { value: "inFolder", label: "is a path inside the folder" },
  { value: "onHost", label: "is a URL on the host" },
  { value: "matches", label: "is a text matching" },
];

// A URL with a scheme and a host: "https://example.com/x" gives
// "example.com" (punycode, lower case; any port); anything else null.
export function urlHost(text: string): string | null {
  if (!/^[a-z][a-z0-9+.-]*:\/\/[^/?#]/i.test(text)) return null;
  try {
    const host = new URL(text).hostname;
    return host === "" ? null : host;
  } catch {
    return null;
  }
}

// The folder that holds a path: "/a/b/c.txt" gives "/a/b", "/a/" gives "/".
export function folderOf(path: string): string {
  const trimmed = path.replace(/\/+$/, "");
  const cut = trimmed.lastIndexOf("/");
  return cut <= 0 ? "/" : trimmed.slice(0, cut);
}

// The rule "Allow these arguments" starts from: each argument exactly as
// the call gave it, a path by the folder that holds it, a URL by its host.
export function prefillRule(method: string, args: unknown): RuleDraft {
  const conditions: DraftCondition[] = [];
  if (args !== null && typeof args === "object" && !Array.isArray(args)) {
    for (const [argument, value] of Object.entries(args as Record<string, unknown>)) {
      if (typeof value === "string") {
        const host = urlHost(value);
        if (host !== null) {
          conditions.push({ argument, kind: "onHost", text: host });
          continue;
        }
        if (value.startsWith("/")) {
          conditions.push({ argument, kind: "inFolder", text: folderOf(value) });
          continue;
        }
      }
      conditions.push({ argument, kind: "equals", text: JSON.stringify(value) });
    }
  }
  return { method, decision: "allow", conditions };
}

export function draftOf(rule: ArgumentRule): RuleDraft {
  return {
    method: rule.method,
    decision: rule.decision,
    conditions: rule.conditions.map((c) => ({
      argument: c.argument,
      kind: c.kind,
      text: c.kind === "equals" ? JSON.stringify(c.value) : String(c.value),
    })),
  };
}

// The rule the draft says, or the first thing wrong with it.
export function ruleOf(draft: RuleDraft): { rule: ArgumentRule } | { error: string } {
  if (draft.method.trim() === "") return { error: "Choose the method the rule is for." };
  if (draft.conditions.length === 0) return { error: "A rule needs at least one condition." };
  const conditions: RuleCondition[] = [];
  for (const c of draft.conditions) {
    const argument = c.argument.trim();
    if (argument === "") return { error: "Every condition names an argument." };
    if (c.kind === "equals") {
      let value: unknown;
      try {
        value = JSON.parse(c.text);
      } catch {
        value = c.text; // not JSON: the text itself
      }
      conditions.push({ argument, kind: c.kind, value });
      continue;
    }
    const text = c.text.trim();
    if (text === "") return { error: `Give a value for ${argument}.` };
    if (c.kind === "inFolder" && !text.startsWith("/") && !text.startsWith("~/")) {
      return { error: `The folder for ${argument} must be a full path (starting with / or ~/).` };
    }
    conditions.push({ argument, kind: c.kind, value: text });
  }
  return { rule: { method: draft.method, decision: draft.decision, conditions } };
}

// The rule in one line, as the activity events name it.
export function ruleText(rule: ArgumentRule): string {
  const parts = rule.conditions.map((c) => {
    const op = { equals: "is", inFolder: "in folder", onHost: "on host", matches: "matches" }[c.kind];
    return `${c.argument} ${op} ${JSON.stringify(c.value)}`;
  });
  return `${rule.decision} ${rule.method} when ${parts.join(" and ")}`;
}
