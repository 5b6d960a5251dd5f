import { useEffect, useState } from "react";
import { GetAlertAnswerLimit, SetAlertAnswerLimit } from "../bridge/api";

// A security alert nobody answers refuses its call after this many seconds.
// The field shows what the backend stores; a refused value shows the
// backend's text and keeps what the user typed for another try.
export function AlertLimit() {
  const [text, setText] = useState("");
  const [saved, setSaved] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    let live = true;
    GetAlertAnswerLimit()
      .then((seconds) => {
        if (!live) return;
        setText(String(seconds));
        setSaved(String(seconds));
      })
      .catch((err) => live && setError(String(err)));
    return () => {
      live = false;
    };
  }, []);

  const save = async () => {
    const seconds = Number(text.trim());
    if (!Number.isInteger(seconds)) {
      setError("the answer limit must be a whole number of seconds");
      return;
    }
    setBusy(true);
    setError(null);
    try {
      await SetAlertAnswerLimit(seconds);
      setSaved(String(seconds));
    } catch (err) {
      setError(String(err));
    }
    setBusy(false);
  };

  return (
    <section className="settings-card">
      <form
        className="settings-limit-row"
        onSubmit={(e) => {
          e.preventDefault();
          void save();
        }}
      >
        <label htmlFor="alert-limit">Refuse an unanswered alert after (seconds)</label>
        <input
          id="alert-limit"
          className="settings-limit"
          inputMode="numeric"
          value={text}
          disabled={busy}
          onChange={(e) => setText(e.target.value)}
        />
        <button type="submit" className="settings-limit-save" disabled={busy || text === saved}>
          Save
        </button>
      </form>
      {error && <div className="account-error">{error}</div>}
    </section>
  );
}
