import { act, fireEvent, render, screen } from "@testing-library/react";
import { useState } from "react";
import { describe, expect, it } from "vitest";
import { Dialog } from "../../src/ui/Dialog";
import { Hint, hintPlace } from "../../src/ui/Hint";

describe("hint placement", () => {
  const window = { width: 700, height: 400 };
  const hint = { width: 100, height: 20 };
  it.each([
    ["centred 32 pixels above its control", { left: 300, top: 200, width: 20, height: 20 }, { left: 260, top: 168 }],
    ["kept inside the left edge", { left: 10, top: 200, width: 20, height: 20 }, { left: 4, top: 168 }],
    ["kept inside the right edge", { left: 680, top: 200, width: 20, height: 20 }, { left: 596, top: 168 }],
    ["below a control at the top", { left: 300, top: 20, width: 20, height: 20 }, { left: 260, top: 44 }],
  ])("%s", (_, anchor, want) => {
    expect(hintPlace(anchor, hint, window)).toEqual(want);
  });
});

function Opener() {
  const [open, setOpen] = useState(false);
  return (
    <>
      <Hint text="Edit App Name">
        <button type="button" onClick={() => setOpen(true)}>
          edit
        </button>
      </Hint>
      {open && (
        <Dialog label="Edit" onEscape={() => setOpen(false)}>
          <button type="button" onClick={() => setOpen(false)}>
            Cancel
          </button>
        </Dialog>
      )}
    </>
  );
}

describe("hints and dialogs", () => {
  it("shows no hint on the opener when a closing dialog gives the focus back", () => {
    render(<Opener />);
    const opener = screen.getByRole("button", { name: "edit" });
    act(() => opener.focus());
    expect(screen.getByRole("tooltip").textContent).toBe("Edit App Name");
    fireEvent.click(opener);
    expect(screen.queryByRole("tooltip")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
    expect(document.activeElement).toBe(opener);
    expect(screen.queryByRole("tooltip")).toBeNull();
    // Focus the user moves there shows it again.
    act(() => opener.blur());
    act(() => opener.focus());
    expect(screen.getByRole("tooltip")).not.toBeNull();
  });
});
