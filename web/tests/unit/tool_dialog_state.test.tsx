import { act, cleanup, renderHook } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { ToolDialogOpening } from "../../src/tooldialog/ToolDialog";
import { useToolDialog } from "../../src/tooldialog/useToolDialog";

function backend(answers: Record<string, (args: unknown[]) => unknown>) {
  const calls: Array<[string, unknown[]]> = [];
  vi.stubGlobal("fetch", async (url: string, init: RequestInit) => {
    const op = url.replace("/call/", "");
    const args = JSON.parse(String(init.body)) as unknown[];
    calls.push([op, args]);
    const answer = answers[op]?.(args);
    if (answer instanceof Error) return new Response(JSON.stringify({ error: answer.message }), { status: 500 });
    return new Response(JSON.stringify(answer ?? null), { status: 200 });
  });
  return calls;
}

afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
});

const adding: ToolDialogOpening = {
  edit: false, appName: "Cursor", toolName: "", toolId: "", type: "command", url: "", command: "", args: [], env: [],
  headers: [], isStdioForced: false, existingNames: ["files"],
};

function opened(opening = adding) {
  const props = { opening, loading: false, setLoading: vi.fn(), onClose: vi.fn(), onSaved: vi.fn(), onNotice: vi.fn() };
  return { props, dialog: renderHook(() => useToolDialog(props)) };
}

describe("the tool dialog's state", () => {
  it("names a duplicate tool name as it is typed, case aside", () => {
    const { dialog } = opened();
    act(() => dialog.result.current.onField("toolName", "Files"));
    expect(dialog.result.current.messages.toolName).toBe("A tool with this name already exists.");
    act(() => dialog.result.current.onField("toolName", "search"));
    expect(dialog.result.current.messages.toolName).toBe("");
    expect(dialog.result.current.disabled).toBe(true);
  });

  it("does not save without the required fields, and says which", async () => {
    const calls = backend({});
    const { dialog, props } = opened();
    await act(() => dialog.result.current.save());
    expect(dialog.result.current.messages).toEqual({ toolName: "Tool name is required.", command: "Command is required." });
    expect(calls).toEqual([]);
    expect(props.onClose).not.toHaveBeenCalled();
  });

  it("adds the tool and closes, or stays open with the failure", async () => {
    const cases = [
      { answer: null, closed: true, error: "" },
      { answer: new Error("file is read-only"), closed: false, error: "Failed to save tool: file is read-only" },
    ];
    for (const c of cases) {
      const calls = backend({ AddTool: () => c.answer });
      const { dialog, props } = opened();
      act(() => dialog.result.current.onField("toolName", "search"));
      act(() => dialog.result.current.onField("command", "npx"));
      await act(() => dialog.result.current.save());
      expect(calls.map(([op]) => op)).toEqual(["AddTool"]);
      expect(calls[0][1].slice(0, 2)).toEqual(["Cursor", "search"]);
      expect(props.onClose.mock.calls.length > 0, String(c.answer)).toBe(c.closed);
      expect(props.onSaved.mock.calls.length > 0).toBe(c.closed);
      expect(dialog.result.current.generalError).toBe(c.error);
      dialog.unmount();
      vi.unstubAllGlobals();
    }
  });
});
