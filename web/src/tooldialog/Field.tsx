export function Field({ label, message, children }: { label: string; message?: string; children: React.ReactNode }) {
  return (
    <div className="field-block">
      <div className="field-label">{label}</div>
      {children}
      {message && <div className="field-message">{message}</div>}
    </div>
  );
}
