import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { ClientFileChange } from "../../src/bridge/types";
import { FileChangeBanners } from "../../src/main/FileChanges";
import { applyChange, bannerAction, bannerText } from "../../src/main/fileChanges";
import { FileWatch } from "../../src/settings/FileWatch";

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

function change(kind: ClientFileChange["kind"], toolId: string, routed = false): ClientFileChange {
  return { kind, toolId, toolName: toolId, appName: "Claude Code", path: "/h/.claude.json", target: "node x.js", routed };
}

describe("client file changes", () => {
  it("keeps one banner per tool, and routing takes it away", () => {
    const cases: Array<{ name: string; steps: ClientFileChange[]; want: string[] }> = [
      { name: "a write-back", steps: [change("reverted", "a")], want: ["reverted:a"] },
      { name: "shown twice", steps: [change("reverted", "a"), change("reverted", "a")], want: ["reverted:a"] },
      { name: "routed again", steps: [change("reverted", "a"), change("routed", "a")], want: [] },
      { name: "routed by the setting", steps: [change("reverted", "a", true)], want: [] },
      { name: "new then changed", steps: [change("new", "b"), change("changed", "b")], want: ["changed:b"] },
      { name: "two tools", steps: [change("new", "b", true), change("reverted", "a")], want: ["new:b", "reverted:a"] },
    ];
    for (const c of cases) {
      const list = c.steps.reduce(applyChange, [] as ClientFileChange[]);
      expect(list.map((x) => `${x.kind}:${x.toolId}`), c.name).toEqual(c.want);
    }
  });

  it("names the client, the server and what it runs, with its one click", () => {
    const cases: Array<{ change: ClientFileChange; text: string; action: string | null }> = [
      {
        change: change("reverted", "files"),
        text: "'files' changed by Claude Code: its entry runs node x.js directly, not through Kestrune.",
        action: "Route again",
      },
      { change: change("new", "injected"), text: "New server 'injected' in Claude Code: node x.js.", action: "Govern" },
      {
        change: change("new", "injected", true),
        text: "New server 'injected' in Claude Code: node x.js. Routed through Kestrune; every method asks until you decide.",
        action: null,
      },
      {
        change: change("changed", "files"),
        text: "'files' in Claude Code now runs node x.js: treated as a new server, every method asks again.",
        action: "Route through Kestrune",
      },
    ];
    for (const c of cases) {
      expect(bannerText(c.change)).toBe(c.text);
      expect(bannerAction(c.change)).toBe(c.action);
    }
  });

  it("offers the click and the dismiss mark", () => {
    const onAct = vi.fn();
    const onDismiss = vi.fn();
    render(
      <FileChangeBanners
        changes={[change("reverted", "files"), change("new", "injected", true)]}
        busy={null}
        onAct={onAct}
        onDismiss={onDismiss}
      />,
    );
    expect(screen.getByText(/changed by Claude Code/)).toBeTruthy();
    fireEvent.click(screen.getByText("Route again"));
    expect(onAct).toHaveBeenCalledWith(change("reverted", "files"));
    const banners = [...document.querySelectorAll(".file-change")];
    expect(banners.length).toBe(2);
    expect(banners[1].querySelector(".file-change-act")).toBeNull();
    fireEvent.click(banners[1].querySelector(".close-mark")!);
    expect(onDismiss).toHaveBeenCalledWith("injected");
  });

  it("shows and changes the watch settings, keeping them when a change is refused", async () => {
    let refuse = false;
    const calls = backend({
      GetFileWatchSettings: () => ({ reapplyReverted: false, governNew: true }),
      SetFileWatchSettings: () => (refuse ? new Error("settings cannot be saved: keyring locked") : null),
    });
    render(<FileWatch />);
    const reapply = (await screen.findByRole("switch", { name: /Route again/ })) as HTMLInputElement;
    const govern = screen.getByRole("switch", { name: /Govern new servers/ }) as HTMLInputElement;
    await vi.waitFor(() => expect(govern.checked).toBe(true));
    expect(reapply.checked).toBe(false);
    fireEvent.click(reapply);
    await vi.waitFor(() => expect(reapply.checked).toBe(true));
    refuse = true;
    fireEvent.click(govern);
    expect(await screen.findByText("settings cannot be saved: keyring locked")).toBeTruthy();
    expect(govern.checked).toBe(true);
    expect(calls.filter(([op]) => op === "SetFileWatchSettings")).toEqual([
      ["SetFileWatchSettings", [true, true]],
      ["SetFileWatchSettings", [true, false]],
    ]);
  });

  it("keeps both switches off when the backend answers nothing", async () => {
    backend({ GetFileWatchSettings: () => null });
    render(<FileWatch />);
    const reapply = (await screen.findByRole("switch", { name: /Route again/ })) as HTMLInputElement;
    await new Promise((r) => setTimeout(r, 0));
    expect(reapply.checked).toBe(false);
    expect((screen.getByRole("switch", { name: /Govern new servers/ }) as HTMLInputElement).checked).toBe(false);
  });
});
