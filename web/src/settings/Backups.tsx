import { useEffect, useState } from "react";
import { ListClientFileBackups, RestoreAll, RestoreClientFileBackup } from "../bridge/api";
import type { ClientFileBackup, RestoredFile } from "../bridge/types";

// The client files as they were before Kestrune first changed them, each
// with a button that puts it back whole, and "Restore everything", which
// turns every tool off and gives every client entry back. The outcome shows
// where the user clicked.

// One line per file of what RestoreAll did.
export function restoredLines(report: RestoredFile[]): string[] {
  return report.map((f) => {
    const given = f.restored === 1 ? "1 entry given back" : `${f.restored} entries given back`;
    return f.errors.length ? `${f.path}: ${given}; not given back: ${f.errors.join("; ")}` : `${f.path}: ${given}`;
  });
}

export function Backups() {
  const [backups, setBackups] = useState<ClientFileBackup[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState<string | null>(null);
  const [outcome, setOutcome] = useState<{ path: string; text: string; failed: boolean } | null>(null);
  const [all, setAll] = useState<{ lines: string[]; failed: boolean } | null>(null);

  useEffect(() => {
    let live = true;
    ListClientFileBackups()
      .then((list) => live && setBackups(list ?? []))
      .catch((err) => live && setError(String(err)));
    return () => {
      live = false;
    };
  }, []);

  const restore = async (path: string) => {
    setBusy(path);
    setOutcome(null);
    try {
      await RestoreClientFileBackup(path);
      setOutcome({ path, text: "Restored", failed: false });
    } catch (err) {
      setOutcome({ path, text: String(err), failed: true });
    }
    setBusy(null);
  };

  const restoreAll = async () => {
    setBusy("*");
    setAll(null);
    try {
      const report = (await RestoreAll()) ?? [];
      const lines = restoredLines(report);
      setAll({
        lines: lines.length ? lines : ["No client file is known."],
        failed: report.some((f) => f.errors.length > 0),
      });
    } catch (err) {
      setAll({ lines: [String(err)], failed: true });
    }
    setBusy(null);
  };

  return (
    <section className="settings-card backups-card">
      <h3 className="settings-card-title">Client file backups</h3>
      <div className="backups-all">
        <button type="button" disabled={busy !== null} onClick={() => void restoreAll()}>
          Restore everything
        </button>
        {all && (
          <ul className={all.failed ? "account-error backups-report" : "backups-done backups-report"}>
            {all.lines.map((line) => (
              <li key={line}>{line}</li>
            ))}
          </ul>
        )}
      </div>
      {error && <div className="account-error">{error}</div>}
      {backups && backups.length === 0 && <div className="account-loading">No client file has been changed yet.</div>}
      {backups && backups.length > 0 && (
        <ul className="backups-list">
          {backups.map((b) => (
            <li key={b.path} className="backups-row">
              <span className="backups-path" title={b.path}>
                {b.path}
              </span>
              <button type="button" disabled={busy !== null} onClick={() => void restore(b.path)}>
                Restore
              </button>
              {outcome && outcome.path === b.path && (
                <div className={outcome.failed ? "account-error" : "backups-done"}>{outcome.text}</div>
              )}
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}
