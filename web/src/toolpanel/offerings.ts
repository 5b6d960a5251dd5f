// The tool panel's read-only list of a server's prompts and resource
// templates: pure rules the component shows.
import type { ListedPrompt, ListedResourceTemplate, PromptArgument } from "../bridge/types";

const collator = new Intl.Collator(undefined, { sensitivity: "base" });

export function sortedByName<T extends { name: string }>(items: Record<string, T> | null | undefined): T[] {
  return Object.values(items ?? {}).sort((a, b) => collator.compare(a.name, b.name));
}

// "who (required), topic" or "None".
export function argumentsText(args: PromptArgument[] | null | undefined): string {
  if (!args || args.length === 0) return "None";
  return args.map((a) => (a.required ? `${a.name} (required)` : a.name)).join(", ");
}

// Whether the panel has anything to show under the methods.
export function hasOfferings(
  prompts: Record<string, ListedPrompt> | undefined,
  templates: Record<string, ListedResourceTemplate> | undefined,
): boolean {
  return Object.keys(prompts ?? {}).length + Object.keys(templates ?? {}).length > 0;
}
