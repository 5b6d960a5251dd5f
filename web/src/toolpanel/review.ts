// How a changed or flagged definition is shown: the core's review text,
// one line per change, each with the kind of change it describes.

export type ReviewLineKind = "reason" | "removed" | "added" | "changed" | "flag";

export interface ReviewLine {
  kind: ReviewLineKind;
  text: string;
}

export const kChecksDisclaimer =
  "These checks are a warning, not a guarantee: a definition that passes them can still be hostile.";

// The start of the review of a tool whose command line changed.
export const kToolCommandChanged = "The tool's command line changed";

// The first line says why; the lines after it are the change (or the flags).
export function reviewLines(review: string): ReviewLine[] {
  const lines = review.split("\n").filter((l) => l !== "");
  return lines.map((text, i) => ({ kind: i === 0 ? "reason" : lineKind(text), text }));
}

function lineKind(text: string): ReviewLineKind {
  if (text.startsWith("Description was:") || / removed( |$)/.test(text)) return "removed";
  if (text.startsWith("Description now:") || / added: /.test(text)) return "added";
  if (/ changed: |^Name: /.test(text)) return "changed";
  return "flag";
}

// The check's name and the text that set it off.
export function splitFlag(flag: string): { check: string; excerpt: string } {
  const at = flag.indexOf(": ");
  return at < 0 ? { check: flag, excerpt: "" } : { check: flag.slice(0, at), excerpt: flag.slice(at + 2) };
}
