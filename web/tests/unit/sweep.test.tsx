import { act, renderHook } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { kSweepIdleMs, sweepRunning, useSweepRunning } from "../../src/ui/sweep";

describe("the side bar's sweep", () => {
  it.each([
    ["input just now", 1000, 1000, true, true],
    ["input a moment ago", 1000 + kSweepIdleMs - 1, 1000, true, true],
    ["idle time reached", 1000 + kSweepIdleMs, 1000, true, false],
    ["no input since the focus went", 1000, null, true, false],
    ["window hidden", 1000, 1000, false, false],
  ])("%s", (_, now, last, visible, running) => {
    expect(sweepRunning(now, last, visible)).toBe(running);
  });

  describe("in the page", () => {
    beforeEach(() => {
      vi.useFakeTimers();
      vi.spyOn(document, "hasFocus").mockReturnValue(true);
    });
    afterEach(() => {
      vi.useRealTimers();
      vi.restoreAllMocks();
    });

    it("runs while the user is active, pauses when idle or unfocused, and comes back on input", () => {
      const { result } = renderHook(() => useSweepRunning());
      expect(result.current).toBe(true);
      act(() => void vi.advanceTimersByTime(kSweepIdleMs / 2));
      act(() => void window.dispatchEvent(new Event("pointermove")));
      act(() => void vi.advanceTimersByTime(kSweepIdleMs - 1));
      expect(result.current).toBe(true);
      act(() => void vi.advanceTimersByTime(1));
      expect(result.current).toBe(false);

      act(() => void window.dispatchEvent(new Event("keydown")));
      expect(result.current).toBe(true);
      act(() => void window.dispatchEvent(new Event("blur")));
      expect(result.current).toBe(false);
      act(() => void window.dispatchEvent(new Event("focus")));
      expect(result.current).toBe(true);
    });
  });
});
