import { useCallback, useEffect, useState } from "react";
import { ManageCloudUser, on } from "../bridge/api";
import { openInBrowser } from "../tooldialog/SpacesBlock";
import {
  authUrlFrom,
  failureText,
  kNoAuthUrl,
  kSignInFailed,
  kSignOutFailed,
  kStatusFailed,
  userFrom,
  type AccountUser,
} from "./account";

// The cloud account: the stored user as last reported, by the status answer
// or by the sign-in's event; never polled.
export function AccountCard() {
  const [user, setUser] = useState<AccountUser | null>(null);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    let live = true;
    setLoading(true);
    setError(null);
    ManageCloudUser("status", "")
      .then((answer) => live && setUser(userFrom(answer)))
      .catch((err) => {
        if (!live) return;
        setError(failureText(kStatusFailed, err));
        setUser(null);
      })
      .finally(() => live && setLoading(false));
    const off = on("cloud-user-updated", (payload) => {
      setUser(userFrom(payload));
      setLoading(false);
      setError(null);
    });
    return () => {
      live = false;
      off();
    };
  }, []);

  // The card stays signed out until the sign-in's event arrives.
  const signIn = useCallback(async () => {
    setLoading(true);
    setError(null);
    try {
      const url = authUrlFrom(await ManageCloudUser("signin", ""));
      if (url) openInBrowser(url);
      else setError(kNoAuthUrl);
    } catch (err) {
      setError(failureText(kSignInFailed, err));
    }
    setLoading(false);
  }, []);

  const signOut = useCallback(async () => {
    setLoading(true);
    setError(null);
    try {
      await ManageCloudUser("signout", "");
      setUser(null);
    } catch (err) {
      setError(failureText(kSignOutFailed, err));
    }
    setLoading(false);
  }, []);

  return (
    <section className="settings-card account-card">
      <h2 className="settings-card-title">Kestrune Account</h2>
      {loading ? (
        <div className="account-loading">Loading...</div>
      ) : user ? (
        <div className="account-user">
          {user.picture && <img className="account-picture" src={user.picture} alt="User" width={48} height={48} />}
          <div>
            <div className="account-email">{user.email}</div>
            <button className="account-signout" onClick={() => void signOut()}>
              Sign Out
            </button>
          </div>
        </div>
      ) : (
        <button className="account-signin" onClick={() => void signIn()}>
          Sign In
        </button>
      )}
      {error && <div className="account-error">{error}</div>}
    </section>
  );
}
