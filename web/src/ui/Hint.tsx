import { type CSSProperties, type ReactNode, useEffect, useLayoutEffect, useRef, useState } from "react";
import { createPortal } from "react-dom";
import { isFocusReturning } from "./Dialog";

// Room kept between a hint and the window's edges, and between a hint
// put below its control and the control.
const kEdge = 4;
const kAbove = 32;

export interface Box {
  left: number;
  top: number;
  width: number;
  height: number;
}

// Where a hint goes, in window coordinates: centred over its control and
// 32 pixels above its top edge, moved sideways to stay inside the window,
// and below the control when there is no room above.
export function hintPlace(anchor: Box, hint: { width: number; height: number }, window: { width: number; height: number }) {
  const centred = anchor.left + anchor.width / 2 - hint.width / 2;
  const left = Math.max(kEdge, Math.min(centred, window.width - hint.width - kEdge));
  const above = anchor.top - kAbove;
  const top = above >= kEdge ? above : anchor.top + anchor.height + kEdge;
  return { left: Math.round(left), top: Math.round(top) };
}

interface HintProps {
  text: string;
  keepOnClick?: boolean;
  leftAligned?: boolean;
  children: ReactNode;
  className?: string;
}

// The small dark box over a control while the pointer rests on it or it
// has focus. A click anywhere hides it, unless the control keeps it (the
// logging button does, so the user sees the level change). The box is
// drawn over the whole window, not inside the control's scrolling area,
// so no edge cuts it and it never widens what scrolls.
export function Hint({ text, keepOnClick, leftAligned, children, className }: HintProps) {
  const [shown, setShown] = useState(false);
  const anchor = useRef<HTMLSpanElement>(null);
  const box = useRef<HTMLSpanElement>(null);
  const [place, setPlace] = useState<CSSProperties>({ visibility: "hidden" });
  useEffect(() => {
    if (!shown || keepOnClick) return;
    const hide = () => setShown(false);
    document.addEventListener("click", hide, true);
    return () => document.removeEventListener("click", hide, true);
  }, [shown, keepOnClick]);
  useLayoutEffect(() => {
    if (!shown || !anchor.current || !box.current) {
      setPlace({ visibility: "hidden" });
      return;
    }
    const a = anchor.current.getBoundingClientRect();
    const b = box.current.getBoundingClientRect();
    setPlace(hintPlace(a, b, { width: document.documentElement.clientWidth, height: window.innerHeight }));
  }, [shown, text]);
  return (
    <span
      ref={anchor}
      className={`hint-anchor ${className ?? ""}`}
      onMouseEnter={() => setShown(true)}
      onMouseLeave={() => setShown(false)}
      onFocus={() => !isFocusReturning() && setShown(true)}
      onBlur={() => setShown(false)}
    >
      {children}
      {shown &&
        createPortal(
          <span ref={box} role="tooltip" className={`hint-box ${leftAligned ? "hint-left" : ""}`} style={place}>
            {text}
          </span>,
          document.body,
        )}
    </span>
  );
}

interface IconButtonProps {
  hint: string;
  onClick: () => void;
  disabled?: boolean;
  className?: string;
  children: ReactNode;
  keepHintOnClick?: boolean;
  leftAlignedHint?: boolean;
}

// A round icon button whose accessible name is its hint.
export function IconButton({ hint, onClick, disabled, className, children, keepHintOnClick, leftAlignedHint }: IconButtonProps) {
  return (
    <Hint text={hint} keepOnClick={keepHintOnClick} leftAligned={leftAlignedHint}>
      <button
        type="button"
        aria-label={hint}
        className={`round-button ${className ?? ""}`}
        disabled={disabled}
        onClick={onClick}
      >
        {children}
      </button>
    </Hint>
  );
}
