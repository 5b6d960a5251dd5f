import { StartAtLogin } from "../settings/StartAtLogin";
import "../settings/settings.css";

export interface Notice {
  key: string;
  text: string;
}

// Failures whose row or dialog is gone (a tool the last reload no longer
// has, a dialog already closed), shown at the top of the main page until
// dismissed.
export function PageNotices({ notices, onDismiss }: { notices: Notice[]; onDismiss: (key: string) => void }) {
  if (notices.length === 0) return null;
  return (
    <div className="page-notices">
      {notices.map((n) => (
        <div key={n.key} className="page-notice" role="alert">
          <span>{n.text}</span>
          <button type="button" className="close-mark" aria-label="Dismiss" onClick={() => onDismiss(n.key)}>
            ×
          </button>
        </div>
      ))}
    </div>
  );
}

// Shown once, right after the first enabled tool turned on start at login:
// the user hears of it, with the switch at hand.
export function LoginNotice({ onDismiss }: { onDismiss: () => void }) {
  return (
    <div className="login-notice" role="status">
      <div className="login-notice-head">
        <span>
          Kestrune will now start at login: the client of an enabled tool needs it running. You can change this here or
          in Settings.
        </span>
        <button type="button" className="close-mark" aria-label="Dismiss" onClick={onDismiss}>
          ×
        </button>
      </div>
      <StartAtLogin />
    </div>
  );
}
