import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { Backups, restoredLines } from "../../src/settings/Backups";

// Answers the page's calls as the development host would: op -> body, or
// an Error for a failed call.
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

describe("client file backups", () => {
  it("lists the copies and shows each restore's outcome on its own row", async () => {
    const calls = backend({
      ListClientFileBackups: () => [
        { path: "/home/u/.claude.json", size: 10, taken: 1 },
        { path: "/home/u/.cursor/mcp.json", size: 20, taken: 2 },
      ],
      RestoreClientFileBackup: ([path]) =>
        path === "/home/u/.cursor/mcp.json" ? new Error("client file keeps changing: /home/u/.cursor/mcp.json") : null,
    });
    render(<Backups />);
    await screen.findByText("/home/u/.claude.json");
    const rows = [...document.querySelectorAll(".backups-row")] as HTMLElement[];
    expect(rows.map((r) => r.querySelector(".backups-path")?.textContent)).toEqual([
      "/home/u/.claude.json",
      "/home/u/.cursor/mcp.json",
    ]);
    fireEvent.click(rows[1].querySelector("button")!);
    expect(await screen.findByText("client file keeps changing: /home/u/.cursor/mcp.json")).toBeTruthy();
    fireEvent.click(rows[0].querySelector("button")!);
    expect(await screen.findByText("Restored")).toBeTruthy();
    expect(screen.queryByText("client file keeps changing: /home/u/.cursor/mcp.json")).toBeNull();
    expect(calls.filter(([op]) => op === "RestoreClientFileBackup")).toEqual([
      ["RestoreClientFileBackup", ["/home/u/.cursor/mcp.json"]],
      ["RestoreClientFileBackup", ["/home/u/.claude.json"]],
    ]);
  });

  it("restores everything and tells per file what was done", async () => {
    const report = [
      { path: "~/.cursor/mcp.json", restored: 1, errors: [] },
      { path: "~/.claude.json", restored: 2, errors: ["web: client file keeps changing: /h/.claude.json"] },
    ];
    expect(restoredLines(report)).toEqual([
      "~/.cursor/mcp.json: 1 entry given back",
      "~/.claude.json: 2 entries given back; not given back: web: client file keeps changing: /h/.claude.json",
    ]);
    const calls = backend({ ListClientFileBackups: () => [], RestoreAll: () => report });
    render(<Backups />);
    fireEvent.click(await screen.findByText("Restore everything"));
    expect(await screen.findByText("~/.cursor/mcp.json: 1 entry given back")).toBeTruthy();
    expect(document.querySelector(".backups-report")?.className).toContain("account-error");
    expect(calls.filter(([op]) => op === "RestoreAll")).toEqual([["RestoreAll", []]]);
  });

  it("says when there is nothing backed up and shows a failed list", async () => {
    backend({ ListClientFileBackups: () => [] });
    render(<Backups />);
    expect(await screen.findByText("No client file has been changed yet.")).toBeTruthy();
    cleanup();
    backend({ ListClientFileBackups: () => new Error("mkdir /x: permission denied") });
    render(<Backups />);
    expect(await screen.findByText("mkdir /x: permission denied")).toBeTruthy();
  });
});
