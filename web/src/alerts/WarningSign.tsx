export function WarningSign() {
  return (
    <svg width="48" height="44" viewBox="0 0 48 44" aria-hidden="true" className="alert-sign">
      <path d="M24 3 L45 41 H3 Z" fill="#ffd600" stroke="#000" strokeWidth="2.5" strokeLinejoin="round" />
      <rect x="21.5" y="14" width="5" height="15" rx="1.5" fill="#ff1a1a" />
      <circle cx="24" cy="34.5" r="2.8" fill="#ff1a1a" />
    </svg>
  );
}
