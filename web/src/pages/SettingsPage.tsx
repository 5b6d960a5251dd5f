import "../settings/settings.css";
import { AccountCard } from "../settings/AccountCard";
import { Backups } from "../settings/Backups";
import { StartAtLogin } from "../settings/StartAtLogin";

export function SettingsPage() {
  return (
    <div className="settings-page">
      <AccountCard />
      <StartAtLogin />
      <Backups />
    </div>
  );
}
