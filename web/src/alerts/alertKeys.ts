import type { AlertAnswer } from "../bridge/types";

// The alert's answers in the order of their buttons, each with its own key
// (shown on the button). "No" comes first: it is the safe one.
export const kAnswers: ReadonlyArray<{ answer: AlertAnswer; label: string; key: string; className: string }> = [
  { answer: "no", label: "No", key: "N", className: "button-grey" },
  { answer: "yes", label: "Yes", key: "Y", className: "button-yes" },
  { answer: "session", label: "Allow for this session", key: "S", className: "button-yes" },
  {
    answer: "tool-session",
    label: "Approve every method of this tool for this session",
    key: "T",
    className: "button-yes",
  },
  { answer: "always", label: "Always allow", key: "A", className: "button-yes" },
  { answer: "tool-always", label: "Approve every method of this tool always", key: "W", className: "button-yes" },
  { answer: "block", label: "Always block", key: "B", className: "button-red" },
];

// "Allow these arguments" is no answer by itself: it opens the rule made
// from this call, and saving the rule answers the call when it decides it.
export const kRuleKey = "R";
export const kRuleLabel = "Allow these arguments";

// Whether a key opens the rule editor: R (no modifier, not held), or
// Enter or Space on the alert's own rule button.
export function opensRule(key: string, repeat: boolean, focused: Element | null, box: Element | null, modified = false) {
  if (repeat || modified) return false;
  if (key.length === 1 && key !== " ") return key.toUpperCase() === kRuleKey;
  if (key !== "Enter" && key !== " ") return false;
  const button = focused?.closest?.("button");
  return !!button && !!box?.contains(button) && button.getAttribute("data-action") === "rule";
}

function isAnswer(text: string | null): text is AlertAnswer {
  return kAnswers.some((a) => a.answer === text);
}

// What the key does while an alert is shown: the answer, or null for none.
// Enter and Space act on the alert's focused button, so a user who moved to
// "No" never approves by pressing Enter; Enter with no button focused is
// "Yes" and Escape is always "No". Each answer's letter gives that answer,
// wherever the focus is (but not with Ctrl, Alt or Meta held). A held key
// (repeat) answers nothing, so it cannot run through the alerts waiting
// behind.
export function keyAnswer(
  key: string,
  repeat: boolean,
  focused: Element | null,
  box: Element | null,
  modified = false,
): AlertAnswer | null {
  if (repeat) return null;
  if (key === "Escape") return "no";
  if (key.length === 1 && key !== " ") {
    if (modified) return null;
    return kAnswers.find((a) => a.key === key.toUpperCase())?.answer ?? null;
  }
  if (key !== "Enter" && key !== " ") return null;
  const button = focused?.closest?.("button");
  if (button) {
    if (!box?.contains(button)) return null; // not the alert's: nothing
    const answer = button.getAttribute("data-answer");
    return isAnswer(answer) ? answer : null;
  }
  return key === "Enter" ? "yes" : null;
}

// The keys the alert takes before anything behind it sees them.
export function alertKey(e: KeyboardEvent): boolean {
  if (e.key === "Enter" || e.key === " " || e.key === "Escape") return true;
  if (e.ctrlKey || e.altKey || e.metaKey) return false;
  return e.key.toUpperCase() === kRuleKey || kAnswers.some((a) => a.key === e.key.toUpperCase());
}
