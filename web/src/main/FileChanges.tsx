import type { ClientFileChange } from "../bridge/types";
import { bannerAction, bannerText } from "./fileChanges";

// Changes the watch of client files found while Kestrune runs, at the top
// of the main page: each with its one click and a dismiss mark.
export function FileChangeBanners({
  changes,
  busy,
  onAct,
  onDismiss,
}: {
  changes: ClientFileChange[];
  busy: string | null;
  onAct: (change: ClientFileChange) => void;
  onDismiss: (toolId: string) => void;
}) {
  if (changes.length === 0) return null;
  return (
    <div className="page-notices file-changes">
      {changes.map((c) => {
        const action = bannerAction(c);
        return (
          <div key={c.toolId} className={`page-notice file-change file-change-${c.kind}`} role="alert">
            <span>{bannerText(c)}</span>
            {action && (
              <button type="button" className="file-change-act" disabled={busy === c.toolId} onClick={() => onAct(c)}>
                {action}
              </button>
            )}
            <button type="button" className="close-mark" aria-label="Dismiss" onClick={() => onDismiss(c.toolId)}>
              ×
            </button>
          </div>
        );
      })}
    </div>
  );
}
