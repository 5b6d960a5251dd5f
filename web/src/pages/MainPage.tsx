import { AppSection } from "../main/AppSection";
import { LoginNotice, PageNotices } from "../main/Notices";
import { FileChangeBanners } from "../main/FileChanges";
import { MainDialogs } from "./MainDialogs";
import { MainHeader } from "./MainHeader";
import { useMainPage } from "./useMainPage";
import "../main/main.css";

export function MainPage() {
  const page = useMainPage();
  const {
    showHidden, setShowHidden, fullScanRunning, setAppDialog, expanded, detailsCache, failures, loginNotice,
    setLoginNotice, fileChanges, setFileChanges, routing, dismiss, connections, routeChanged, detailsKey, toolActions,
    appActions, apps, knownIds, orphaned, scan,
  } = page;
  return (
    <div className="main-page">
      <MainHeader onScan={() => void scan()} onAddApp={() => setAppDialog({ kind: "add" })} />
      {loginNotice && <LoginNotice onDismiss={() => setLoginNotice(false)} />}
      <FileChangeBanners
        changes={fileChanges.filter((c) => knownIds.has(c.toolId))}
        busy={routing}
        onAct={(c) => void routeChanged(c)}
        onDismiss={(id) => setFileChanges((list) => list.filter((c) => c.toolId !== id))}
      />
      <PageNotices notices={orphaned} onDismiss={dismiss} />
      <div className="card">
        {apps.length === 0 ? (
          <p className="empty-text">
            {fullScanRunning
              ? "Performing full system scan to find AI applications..."
              : "No AI-powered applications found, scan or add them manually."}
          </p>
        ) : (
          apps.map((app) => (
            <AppSection
              key={app.name}
              app={app}
              connections={connections}
              failures={failures}
              dismiss={dismiss}
              expanded={expanded}
              details={(a, t) => detailsCache[detailsKey(a, t)]}
              appActions={appActions}
              toolActions={toolActions}
            />
          ))
        )}
      </div>
      <label className="check-line">
        <input type="checkbox" checked={showHidden} onChange={(e) => setShowHidden(e.target.checked)} />
        Show hidden apps
      </label>

      <MainDialogs page={page} />
    </div>
  );
}
