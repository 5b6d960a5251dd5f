import { act, cleanup, renderHook, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { AppEntry, KestruneConfig, ToolInfo } from "../../src/bridge/types";
import { useMainPage } from "../../src/pages/useMainPage";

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

const tool: ToolInfo = {
  name: "files",
  toolId: "t1",
  server: { command: "node", args: ["files.js"] },
  isLogging: 0,
  isStdioForced: false,
  isHijacked: false,
  isPresent: true,
  isAbandoned: false,
};
const app: AppEntry = {
  name: "Cursor",
  displayName: "",
  hidden: false,
  configFiles: [{ path: "/h/.cursor/mcp.json", tools: [tool], isPresent: true }],
};
const config: KestruneConfig = { apps: [app], port: "0" };

async function mounted(answers: Record<string, (args: unknown[]) => unknown>) {
  const calls = backend({ GetSystemConfig: () => config, ...answers });
  const page = renderHook(() => useMainPage());
  await waitFor(() => expect(page.result.current.apps.map((a) => a.name)).toEqual(["Cursor"]));
  await waitFor(() => expect(page.result.current.loading).toBe(false));
  return { calls, page };
}

describe("the main page's state", () => {
  it("scans at the start and shows the applications the configuration holds", async () => {
    const { calls } = await mounted({});
    expect(calls.map(([op]) => op)).toContain("Scan");
  });

  it("keeps a failed toggle beside the tool's row, and dismissing it takes it away", async () => {
    const { page } = await mounted({ ToggleTool: () => new Error("file is read-only") });
    await act(() => page.result.current.toolActions.toggle(tool));
    expect(page.result.current.failures).toEqual({ t1: "'files' was not enabled: file is read-only" });
    expect(page.result.current.orphaned).toEqual([]);
    act(() => page.result.current.dismiss("t1"));
    expect(page.result.current.failures).toEqual({});
  });

  it("keeps the remove dialog open with the reason when removing fails, and closes it when it works", async () => {
    let fails = true;
    const { page } = await mounted({ RemoveTool: () => (fails ? new Error("busy") : null) });
    act(() => page.result.current.toolActions.remove(tool));
    await act(() => page.result.current.removeTool());
    expect(page.result.current.removing?.toolId).toBe("t1");
    expect(page.result.current.removeError).toBe("Not removed: busy");
    fails = false;
    await act(() => page.result.current.removeTool());
    expect(page.result.current.removing).toBeNull();
  });
});
