import { useCallback, useEffect, useState } from "react";
import { GetToolSignIn, SetToolClient, SignInTool, SignOutTool } from "../bridge/api";
import type { ToolInfo } from "../bridge/types";

// The words the panel shows for each sign-in state the core answers.
export function signInLabel(state: string): string {
  if (state === "signed in") return "Signed in";
  if (state === "expired") return "Sign-in expired";
  return "Needs sign-in";
}

// A remote tool's sign-in: its state, Sign in (the browser opens and the
// call ends when the user is back) and Sign out, and a client id for a
// server that registers no clients itself. Tokens never reach the page.
export function SignInRow({ tool }: { tool: ToolInfo }) {
  const [state, setState] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const [clientId, setClientId] = useState("");
  const [clientSecret, setClientSecret] = useState("");
  const refresh = useCallback(() => {
    GetToolSignIn(tool.toolId)
      .then(setState)
      .catch((err) => setError(String(err)));
  }, [tool.toolId]);
  useEffect(refresh, [refresh]);
  if (!tool.server.url) return null;
  const run = (work: Promise<unknown>) => {
    setBusy(true);
    setError("");
    work
      .catch((err) => setError(String(err)))
      .finally(() => {
        setBusy(false);
        refresh();
      });
  };
  return (
    <div className="sign-in-row">
      <div>
        <b>Sign-in:</b> <span data-testid="sign-in-state">{state ? signInLabel(state) : "..."}</span>
      </div>
      {state !== "signed in" && (
        <button type="button" disabled={busy} onClick={() => run(SignInTool(tool.toolId))}>
          {`Sign in to ${tool.name}`}
        </button>
      )}
      {state === "signed in" && (
        <button type="button" disabled={busy} onClick={() => run(SignOutTool(tool.toolId))}>
          Sign out
        </button>
      )}
      {busy && <div>Finish signing in in your browser.</div>}
      <details>
        <summary>Client for servers without registration</summary>
        <input aria-label="Client ID" value={clientId} onChange={(e) => setClientId(e.target.value)} />
        <input
          aria-label="Client secret"
          type="password"
          value={clientSecret}
          onChange={(e) => setClientSecret(e.target.value)}
        />
        <button
          type="button"
          disabled={busy || !clientId}
          onClick={() => run(SetToolClient(tool.toolId, clientId, clientSecret).then(() => setClientSecret("")))}
        >
          Save client
        </button>
      </details>
      {error && (
        <div className="error-text" role="alert">
          {error}
        </div>
      )}
    </div>
  );
}
