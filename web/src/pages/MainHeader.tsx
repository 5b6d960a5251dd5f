// The page's title with its two buttons: a full scan and adding an application.
export function MainHeader({ onScan, onAddApp }: { onScan: () => void; onAddApp: () => void }) {
  return (
    <header className="main-header">
      <h1>Applications and Tools Management</h1>
      <div className="header-buttons">
        <button type="button" className="button-green" onClick={onScan}>
          Scan
        </button>
        <button type="button" className="button-green" onClick={onAddApp}>
          Add App
        </button>
      </div>
    </header>
  );
}
