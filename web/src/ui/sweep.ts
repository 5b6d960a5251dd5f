import { useEffect, useState } from "react";

// How long the side bar's sweep runs after the user last did something in
// the window. Every frame of it is drawn, composited and handed between the
// window's processes (a quarter to half of a core under software
// rendering), so a window nobody is using stops it.
export const kSweepIdleMs = 10_000;

const kActivity = ["pointermove", "pointerdown", "keydown", "wheel", "focus"] as const;

// Whether the sweep runs: the window is shown and had input (or got the
// focus) within the idle time, and it has not lost the focus since.
export function sweepRunning(now: number, lastActivity: number | null, visible: boolean): boolean {
  return visible && lastActivity !== null && now - lastActivity < kSweepIdleMs;
}

export function useSweepRunning(): boolean {
  const [running, setRunning] = useState(() => document.hasFocus() && document.visibilityState === "visible");
  useEffect(() => {
    let last: number | null = document.hasFocus() ? Date.now() : null;
    let timer: ReturnType<typeof setTimeout> | undefined;
    // One timer at a time, set again from the latest input only when it
    // fires: pointer movement costs no more than a time stamp.
    const check = () => {
      timer = undefined;
      const now = Date.now();
      const on = sweepRunning(now, last, document.visibilityState === "visible");
      setRunning(on);
      if (on && last !== null) timer = setTimeout(check, kSweepIdleMs - (now - last));
    };
    const active = () => {
      last = Date.now();
      if (timer === undefined) check();
    };
    const stop = () => {
      last = null;
      clearTimeout(timer);
      check();
    };
    for (const name of kActivity) window.addEventListener(name, active, { passive: true });
    window.addEventListener("blur", stop);
    document.addEventListener("visibilitychange", check);
    check();
    return () => {
      clearTimeout(timer);
      for (const name of kActivity) window.removeEventListener(name, active);
      window.removeEventListener("blur", stop);
      document.removeEventListener("visibilitychange", check);
    };
  }, []);
  return running;
}
