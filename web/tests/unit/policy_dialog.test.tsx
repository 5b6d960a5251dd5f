import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { ToolMethod } from "../../src/bridge/types";
import { PolicyDialog } from "../../src/toolpanel/ToolDialogs";

afterEach(cleanup);

const method = (name: string, hints: Partial<ToolMethod> = {}): ToolMethod => ({
  id: 0,
  name,
  description: "",
  params: null,
  policy: "Always Ask",
  ...hints,
});

const kSource = "The server says these methods only read; nobody checked it.";

function open(methods: ToolMethod[], on = false) {
  const onSwitch = vi.fn();
  render(
    <PolicyDialog
      toolName="everything"
      methods={methods}
      readOnlyWithoutAsking={on}
      onReadOnlyWithoutAsking={onSwitch}
      onPolicy={() => {}}
      onClose={() => {}}
    />,
  );
  return onSwitch;
}

function marked(): string[] {
  return [...document.querySelectorAll(".read-only-mark")].map(
    (m) => /Name: (\S+)/.exec(m.parentElement?.textContent ?? "")?.[1] ?? "",
  );
}

describe("the read-only switch of the policy dialog", () => {
  it("marks exactly the methods the server calls read-only and not destructive", () => {
    open([
      method("echo"),
      method("read", { readOnlyHint: true }),
      method("read-quiet", { readOnlyHint: true, destructiveHint: false }),
      method("wipe", { readOnlyHint: true, destructiveHint: true }),
      method("write", { readOnlyHint: false }),
    ]);
    expect(marked()).toEqual(["read", "read-quiet"]);
    expect(screen.getByText(kSource)).toBeTruthy();
  });

  it("turns on and off through the operation's callback and shows the stored state", () => {
    const onSwitch = open([method("read", { readOnlyHint: true })], false);
    const box = screen.getByRole("checkbox") as HTMLInputElement;
    expect(box.checked).toBe(false);
    fireEvent.click(box);
    expect(onSwitch).toHaveBeenLastCalledWith(true);
    cleanup();
    const again = open([method("read", { readOnlyHint: true })], true);
    const on = screen.getByRole("checkbox") as HTMLInputElement;
    expect(on.checked).toBe(true);
    fireEvent.click(on);
    expect(again).toHaveBeenLastCalledWith(false);
  });

  it("offers no switch when no method is marked read-only", () => {
    open([method("echo"), method("wipe", { readOnlyHint: true, destructiveHint: true })]);
    expect(screen.queryByRole("checkbox")).toBeNull();
    expect(screen.queryByText(kSource)).toBeNull();
  });
});
