import type { ClientFileChange } from "../bridge/types";

// The banners of client-file changes the user has yet to act on, one per
// tool, newest last. An entry routed again (by the user, by the settings or
// by anyone) takes its banner away.
export function applyChange(list: ClientFileChange[], change: ClientFileChange): ClientFileChange[] {
  const others = list.filter((c) => c.toolId !== change.toolId);
  if (change.kind === "routed") return others;
  if (change.kind === "reverted" && change.routed) return others;
  return [...others, change];
}

export function bannerText(change: ClientFileChange): string {
  switch (change.kind) {
    case "reverted":
      return `'${change.toolName}' changed by ${change.appName}: its entry runs ${change.target} directly, not through Kestrune.`;
    case "new":
      return change.routed
        ? `New server '${change.toolName}' in ${change.appName}: ${change.target}. Routed through Kestrune; every method asks until you decide.`
        : `New server '${change.toolName}' in ${change.appName}: ${change.target}.`;
    case "changed":
      return `'${change.toolName}' in ${change.appName} now runs ${change.target}: treated as a new server, every method asks again.`;
    default:
      return "";
  }
}

// The one click each banner offers, or null when there is nothing to do.
export function bannerAction(change: ClientFileChange): string | null {
  if (change.kind === "reverted") return "Route again";
  if (change.kind === "new") return change.routed ? null : "Govern";
  if (change.kind === "changed") return change.routed ? null : "Route through Kestrune";
  return null;
}
