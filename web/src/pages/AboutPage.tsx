import { useEffect, useRef, useState } from "react";
import "../about/about.css";
import { CheckForUpdates, GetCurrentVersion, GetInstallation, UseInstalledProgram } from "../bridge/api";
import type { Installation, VersionInfo } from "../bridge/types";
import { openInBrowser } from "../tooldialog/SpacesBlock";
import {
  checkAnswered,
  checkFailed,
  checkStarted,
  installationLine,
  installedOffer,
  kInitialUpdateState,
  kBeforeRemoving,
  kPackagedUpdate,
  kUpToDate,
  releasedLine,
  usedInstalledLine,
} from "../about/update";

export function AboutPage() {
  const [version, setVersion] = useState<string | null>(null);
  const [state, setState] = useState(kInitialUpdateState);
  const [installation, setInstallation] = useState<Installation | null>(null);
  const [using, setUsing] = useState(false);
  const [used, setUsed] = useState<{ text: string; failed: boolean } | null>(null);
  // A check still running when the page is left has no visible effect.
  const live = useRef(true);

  useEffect(() => {
    live.current = true;
    GetCurrentVersion()
      .then((v) => live.current && setVersion(v))
      .catch(() => undefined);
    GetInstallation()
      .then((i) => live.current && setInstallation(i))
      .catch(() => undefined);
    return () => {
      live.current = false;
    };
  }, []);

  const check = async () => {
    setState(checkStarted);
    try {
      const answer = await CheckForUpdates();
      if (live.current) setState((s) => checkAnswered(s, answer as VersionInfo | null));
    } catch {
      if (live.current) setState(checkFailed);
    }
  };

  const useInstalled = async () => {
    const installed = installation?.installed ?? "";
    setUsing(true);
    setUsed(null);
    try {
      const changed = await UseInstalledProgram();
      if (live.current) setUsed({ text: usedInstalledLine(changed, installed), failed: false });
    } catch (err) {
      if (live.current) setUsed({ text: String(err), failed: true });
    } finally {
      if (live.current) setUsing(false);
    }
  };

  const update = state.update;
  const offer = installedOffer(installation);
  return (
    <div className="about-page">
      <div className="about-box">
        <h1 className="about-title">Kestrune</h1>
        <div className="about-version">Version {version ?? "Loading..."}</div>
        {installationLine(installation) && <div className="about-installation">{installationLine(installation)}</div>}
        {offer && (
          <div className="about-installed">
            <div>{offer.line}</div>
            <button className="about-check about-use-installed" disabled={using} onClick={() => void useInstalled()}>
              {offer.button}
            </button>
            {used && <div className={used.failed ? "about-error" : "about-uptodate"}>{used.text}</div>}
          </div>
        )}
        <button className="about-check" disabled={state.checking} onClick={() => void check()}>
          {state.checking ? "Checking..." : "Check for Updates"}
        </button>
        {state.status === "up-to-date" && <div className="about-uptodate">{`\u2713 ${kUpToDate}`}</div>}
        {state.error && <div className="about-error">{state.error}</div>}
        {update && (
          <div className="about-update">
            <span className="about-badge">{"\u2728"}</span>
            <h3>New Version Available!</h3>
            <div className="about-released">{releasedLine(update)}</div>
            {installation?.packaged && <div className="about-packaged">{kPackagedUpdate}</div>}
            <button className="about-download" onClick={() => openInBrowser(update.url)}>
              Download Update ↓
            </button>
          </div>
        )}
        {installation?.packaged && <div className="about-removing">{kBeforeRemoving}</div>}
        <p className="about-blurb">
          Kestrune is a tool designed to help power users to use their AI tools more efficiently and safely.
        </p>
      </div>
    </div>
  );
}
