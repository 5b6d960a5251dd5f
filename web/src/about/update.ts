// The About page's update-check state and how each answer changes it.
import type { Installation, VersionInfo } from "../bridge/types";

export const kCheckFailed = "Could not check for updates. Try again later.";
export const kUpToDate = "You're running the latest version!";

export type UpdateStatus = "none" | "update-available" | "up-to-date";

export interface UpdateState {
  checking: boolean;
  update: VersionInfo | null;
  error: string | null;
  status: UpdateStatus;
}

export const kInitialUpdateState: UpdateState = { checking: false, update: null, error: null, status: "none" };

// A record from an earlier check stays shown while the next one runs.
export function checkStarted(s: UpdateState): UpdateState {
  return { ...s, checking: true, error: null, status: "none" };
}

export function checkAnswered(s: UpdateState, answer: VersionInfo | null | undefined): UpdateState {
  if (answer && typeof answer === "object") return { ...s, checking: false, update: answer, status: "update-available" };
  return { ...s, checking: false, update: null, status: "up-to-date" };
}

// The failure is said as such (its own text is not shown); an earlier
// record stays.
export function checkFailed(s: UpdateState): UpdateState {
  return { ...s, checking: false, error: kCheckFailed };
}

export function releasedLine(info: VersionInfo): string {
  return `Version ${info.version ?? ""} (released ${info.release_date ?? ""})`;
}

export const kPackagedUpdate = "installed from a package: update with your package manager";
// Removing the package leaves every governed client naming a program that
// is gone: the step before it.
export const kBeforeRemoving =
  "Before removing the package, quit Kestrune and run kestrune --restore-all: it gives every client its own entries back.";

// A program that is not the installed one names its own path in every entry
// it rewrites; the page says where that is.
export function installationLine(info: Installation | null): string | null {
  if (!info || info.packaged || !info.program) return null;
  return `Running from a build folder: ${info.program}`;
}

// The packaged program installed beside a build: its entries can name it
// instead, and keep working when the build folder goes.
export function installedOffer(info: Installation | null): { line: string; button: string } | null {
  if (!info || info.packaged || !info.installed) return null;
  return {
    line: `The package is installed: ${info.installed}`,
    button: `Use ${info.installed} in enabled tools`,
  };
}

export function usedInstalledLine(changed: number, installed: string): string {
  if (changed === 0) return "No enabled tool's entry names this build";
  return changed === 1 ? `1 entry now names ${installed}` : `${changed} entries now name ${installed}`;
}
