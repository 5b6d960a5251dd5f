import { useEffect, useState } from "react";
import { GetSettingsStatus } from "../bridge/api";
import "./banner.css";

// How often the page asks again; the backend itself retries the save, so
// the banner goes once the keyring is back without anything else changing.
export const kSettingsStatusPoll = 4000;

// The banner every page shows while settings are not reaching the disk:
// what the user changes now is lost when Kestrune ends.
export function SettingsBanner({ pollMs = kSettingsStatusPoll }: { pollMs?: number }) {
  const [message, setMessage] = useState("");
  useEffect(() => {
    let live = true;
    const look = () =>
      GetSettingsStatus()
        .then((s) => live && setMessage(s && !s.saving ? s.message : ""))
        .catch(() => {
          // A failed look says nothing new about saving; the next one may.
        });
    look();
    const timer = setInterval(look, pollMs);
    window.addEventListener("focus", look);
    return () => {
      live = false;
      clearInterval(timer);
      window.removeEventListener("focus", look);
    };
  }, [pollMs]);
  if (!message) return null;
  return (
    <div className="settings-banner" role="alert">
      {message}. Changes made now are lost when Kestrune quits.
    </div>
  );
}
