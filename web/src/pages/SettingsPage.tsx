import "../settings/settings.css";
import { AccountCard } from "../settings/AccountCard";
import { AlertLimit } from "../settings/AlertLimit";
import { Backups } from "../settings/Backups";
import { FileWatch } from "../settings/FileWatch";
import { NewMethodPolicy } from "../settings/NewMethodPolicy";
import { StartAtLogin } from "../settings/StartAtLogin";

export function SettingsPage() {
  return (
    <div className="settings-page">
      <AccountCard />
      <StartAtLogin />
      <AlertLimit />
      <FileWatch />
      <NewMethodPolicy />
      <Backups />
    </div>
  );
}
