import { useEffect, useRef, useState } from "react";
import { GetAllSpaces, ManageCloudUser, on } from "../bridge/api";
import type { CloudUserData, Space } from "../bridge/types";
import { failureText, kNoAuthUrl, kSignInFailed } from "../settings/account";
import { spaceForUrl } from "./rules";

// The cloud service as the page names it; the same service the spaces come from.
export const kCloudSiteName = "Kestrune Cloud";
export const kCloudSiteAddress = "https://kestrune.app";

// The window's shell opens new-window requests in the system browser.
export function openInBrowser(address: string) {
  window.open(address, "_blank", "noopener");
}

const hasEmail = (u: unknown) => !!u && typeof (u as CloudUserData).email === "string" && (u as CloudUserData).email !== "";

interface SpacesProps {
  initialUrl: string;
  onPick: (space: Space, spaces: Space[]) => void;
}

// Spaces never block saving: a failure leaves an empty list or the
// signed-out view, and says why there.
export function SpacesBlock({ initialUrl, onPick }: SpacesProps) {
  const [signedIn, setSignedIn] = useState(false);
  const [spaces, setSpaces] = useState<Space[]>([]);
  const [loadingSpaces, setLoadingSpaces] = useState(false);
  const [selected, setSelected] = useState("");
  const [signingIn, setSigningIn] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const reused = useRef<Space[] | null>(null);

  const load = async () => {
    let list = reused.current;
    if (!list) {
      setLoadingSpaces(true);
      setError(null);
      try {
        list = (await GetAllSpaces()) ?? [];
        reused.current = list;
      } catch (err) {
        list = [];
        setError(failureText("Could not load your spaces", err));
      }
      setLoadingSpaces(false);
    }
    setSpaces(list);
    const match = spaceForUrl(list, initialUrl);
    if (match) setSelected(match.id);
  };
  const apply = (user: unknown) => {
    if (hasEmail(user)) {
      setSignedIn(true);
      void load();
    } else {
      setSignedIn(false);
      setSpaces([]);
    }
  };
  useEffect(() => {
    ManageCloudUser("status", "").then(apply, () => apply(null));
    return on("cloud-user-updated", apply);
  }, []);

  const signIn = async () => {
    setSigningIn(true);
    setError(null);
    try {
      const answer = (await ManageCloudUser("signin", "")) as { auth_url?: string } | null;
      if (answer?.auth_url) openInBrowser(answer.auth_url);
      else setError(kNoAuthUrl);
    } catch (err) {
      setError(failureText(kSignInFailed, err));
    }
    setSigningIn(false);
  };

  if (!signedIn) {
    return (
      <div className="spaces-block">
        <button type="button" className="link-button" disabled={signingIn} onClick={signIn}>
          {signingIn ? "Signing In..." : "Sign in"}
        </button>{" "}
        to {kCloudSiteName} to use your spaces.
        {error && <div className="error-text spaces-error">{error}</div>}
      </div>
    );
  }
  if (loadingSpaces) return <div className="spaces-block">Loading spaces...</div>;
  if (error) return <div className="spaces-block error-text spaces-error">{error}</div>;
  if (spaces.length === 0) {
    return (
      <div className="spaces-block">
        No spaces found, get started on{" "}
        <button type="button" className="link-button" onClick={() => openInBrowser(kCloudSiteAddress)}>
          {kCloudSiteName}
        </button>
        .
      </div>
    );
  }
  return (
    <div className="spaces-block">
      <select
        className="field half"
        aria-label="Space"
        value={selected}
        onChange={(e) => {
          const space = spaces.find((s) => s.id === e.target.value);
          if (!space) return;
          setSelected(space.id);
          onPick(space, spaces);
        }}
      >
        <option value="">Select a space...</option>
        {spaces.map((s) => (
          <option key={s.id} value={s.id}>
            {s.name}
          </option>
        ))}
      </select>
    </div>
  );
}
