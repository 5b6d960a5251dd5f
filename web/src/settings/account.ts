// The account card's rules: what counts as a signed-in user, and the texts
// each failure shows, followed by the backend's own reason.
import type { CloudUserData } from "../bridge/types";

export const kStatusFailed = "Failed to fetch user status";
export const kNoAuthUrl = "Failed to get auth URL";
export const kSignInFailed = "Sign in failed";
export const kSignOutFailed = "Sign out failed";

// A failure as the user reads it: what failed, then why.
export function failureText(what: string, err: unknown): string {
  const why = typeof err === "string" ? err : err instanceof Error ? err.message : "";
  return why ? `${what}: ${why}` : what;
}

export interface AccountUser {
  email: string;
  picture?: string;
}

// A status answer, a sign-in answer or an event payload is a user only when
// it names an e-mail; {"status": ...} and {"error": ...} are not.
export function userFrom(answer: unknown): AccountUser | null {
  if (!answer || typeof answer !== "object") return null;
  const data = answer as CloudUserData & { picture?: unknown };
  if (typeof data.email !== "string" || data.email === "") return null;
  return { email: data.email, picture: typeof data.picture === "string" ? data.picture : undefined };
}

export function authUrlFrom(answer: unknown): string | null {
  if (!answer || typeof answer !== "object") return null;
  const url = (answer as { auth_url?: unknown }).auth_url;
  return typeof url === "string" && url !== "" ? url : null;
}
