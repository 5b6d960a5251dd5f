import { useEffect, useState } from "react";
import { GetNewMethodPolicy, SetNewMethodPolicy } from "../bridge/api";
import { kPolicies, type Policy } from "../bridge/types";

// Where a method starts when it appears on a tool whose methods were all
// approved. The choice shows what the backend stores; a refused change
// shows the backend's text and goes back to what is stored.
export function NewMethodPolicy() {
  const [policy, setPolicy] = useState<Policy | "">("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    let live = true;
    GetNewMethodPolicy()
      .then((p) => live && setPolicy(p ?? ""))
      .catch((err) => live && setError(String(err)));
    return () => {
      live = false;
    };
  }, []);

  const choose = async (next: Policy) => {
    const before = policy;
    setPolicy(next);
    setBusy(true);
    setError(null);
    try {
      await SetNewMethodPolicy(next);
    } catch (err) {
      setPolicy(before);
      setError(String(err));
    }
    setBusy(false);
  };

  return (
    <section className="settings-card">
      <div className="settings-limit-row">
        <label htmlFor="new-method-policy">New methods of an approved tool start at</label>
        <select
          id="new-method-policy"
          value={policy}
          disabled={busy || policy === ""}
          onChange={(e) => void choose(e.target.value as Policy)}
        >
          {policy === "" && <option value="">Loading...</option>}
          {kPolicies.map((p) => (
            <option key={p} value={p}>
              {p}
            </option>
          ))}
        </select>
      </div>
      {error && <div className="account-error">{error}</div>}
    </section>
  );
}
