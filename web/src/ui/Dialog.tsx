import { type CSSProperties, type KeyboardEvent, type ReactNode, useEffect, useRef } from "react";

const kFocusable =
  'button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled]), a[href], [tabindex]:not([tabindex="-1"])';

interface DialogProps {
  label: string;
  onEscape?: () => void;
  onEnter?: () => void;
  width?: number | string;
  className?: string;
  style?: CSSProperties;
  children: ReactNode;
  // How many alerts are waiting, the shown one included (tests wait on it).
  "data-waiting"?: number;
}

let returningFocus = false;

// Whether the focus moving now is a closing dialog giving it back (focus
// events run inside the call that moves it): a hint shows for focus the
// user moved, not for this.
export function isFocusReturning(): boolean {
  return returningFocus;
}

// A box centred over a half-transparent layer. Focus stays inside while it
// is open (Tab wraps) and goes back to where it was when it closes, so a
// keyboard user never lands behind the layer.
export function Dialog({ label, onEscape, onEnter, width, className, style, children, ...data }: DialogProps) {
  const boxRef = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const before = document.activeElement as HTMLElement | null;
    const box = boxRef.current;
    if (box && !box.contains(document.activeElement)) box.focus();
    return () => {
      if (!before || !document.contains(before)) return;
      returningFocus = true;
      try {
        before.focus();
      } finally {
        returningFocus = false;
      }
    };
  }, []);
  const onKeyDown = (e: KeyboardEvent<HTMLDivElement>) => {
    if (e.key === "Escape" && onEscape) {
      e.preventDefault();
      onEscape();
    } else if (e.key === "Enter" && !e.shiftKey && onEnter && !(e.target instanceof HTMLTextAreaElement)) {
      if (e.target instanceof HTMLButtonElement || e.target instanceof HTMLAnchorElement) return;
      e.preventDefault();
      onEnter();
    } else if (e.key === "Tab") {
      trapTab(e, boxRef.current);
    }
  };
  return (
    <div className="dialog-layer">
      <div
        ref={boxRef}
        role="dialog"
        aria-modal="true"
        aria-label={label}
        tabIndex={-1}
        className={`dialog-box ${className ?? ""}`}
        style={{ width, ...style }}
        onKeyDown={onKeyDown}
        {...data}
      >
        {children}
      </div>
    </div>
  );
}

function trapTab(e: KeyboardEvent<HTMLDivElement>, box: HTMLDivElement | null) {
  if (!box) return;
  const items = Array.from(box.querySelectorAll<HTMLElement>(kFocusable));
  if (items.length === 0) {
    e.preventDefault();
    return;
  }
  const first = items[0];
  const last = items[items.length - 1];
  const active = document.activeElement;
  if (e.shiftKey && (active === first || active === box)) {
    e.preventDefault();
    last.focus();
  } else if (!e.shiftKey && active === last) {
    e.preventDefault();
    first.focus();
  }
}

// Focus after the dialog has drawn, as the dialogs ask for 100 ms later.
export function useDelayedFocus(ref: React.RefObject<HTMLElement | null>, when: unknown = true) {
  useEffect(() => {
    if (!when) return;
    const timer = setTimeout(() => ref.current?.focus(), 100);
    return () => clearTimeout(timer);
  }, [when]);
}

export function CloseMark({ onClick, hint = "Close" }: { onClick: () => void; hint?: string }) {
  return (
    <button type="button" className="close-mark" aria-label={hint} onClick={onClick}>
      ×
    </button>
  );
}
