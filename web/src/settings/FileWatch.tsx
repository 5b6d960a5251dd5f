import { useEffect, useState } from "react";
import { GetFileWatchSettings, SetFileWatchSettings } from "../bridge/api";
import type { FileWatchSettings } from "../bridge/types";

// What Kestrune does by itself when a client file changes while it runs.
// Both switches show what the backend stores; a failed change shows the
// backend's text and keeps the switches as they were.
export function FileWatch() {
  const [settings, setSettings] = useState<FileWatchSettings>({ reapplyReverted: false, governNew: false });
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    let live = true;
    GetFileWatchSettings()
      // Anything but the record (an older backend answers null) keeps both off.
      .then((s) => live && s && typeof s === "object" && setSettings({ reapplyReverted: s.reapplyReverted === true, governNew: s.governNew === true }))
      .catch((err) => live && setError(String(err)));
    return () => {
      live = false;
    };
  }, []);

  const change = async (next: FileWatchSettings) => {
    setBusy(true);
    setError(null);
    try {
      await SetFileWatchSettings(next.reapplyReverted, next.governNew);
      setSettings(next);
    } catch (err) {
      setError(String(err));
    }
    setBusy(false);
  };

  return (
    <section className="settings-card">
      <label className="settings-switch-row">
        <span>Route again an entry its client writes back</span>
        <input
          type="checkbox"
          role="switch"
          className="settings-switch"
          name="reapply-reverted"
          checked={settings.reapplyReverted}
          disabled={busy}
          onChange={() => void change({ ...settings, reapplyReverted: !settings.reapplyReverted })}
        />
      </label>
      <label className="settings-switch-row">
        <span>Govern new servers as they appear (every method asks until you decide)</span>
        <input
          type="checkbox"
          role="switch"
          className="settings-switch"
          name="govern-new"
          checked={settings.governNew}
          disabled={busy}
          onChange={() => void change({ ...settings, governNew: !settings.governNew })}
        />
      </label>
      {error && <div className="account-error">{error}</div>}
    </section>
  );
}
