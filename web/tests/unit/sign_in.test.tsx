import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { ToolInfo } from "../../src/bridge/types";
import { SignInRow, signInLabel } from "../../src/toolpanel/SignIn";

afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
});

// The bridge over HTTP, answering each operation from `answers` in turn.
function bridge(answers: Record<string, unknown[]>) {
  const seen: Array<[string, unknown[]]> = [];
  vi.stubGlobal("fetch", async (url: string, init: RequestInit) => {
    const op = url.replace("/call/", "");
    seen.push([op, JSON.parse(String(init.body)) as unknown[]]);
    const next = answers[op]?.shift();
    if (next instanceof Error) return new Response(JSON.stringify({ error: next.message }), { status: 500 });
    return new Response(JSON.stringify(next ?? null), { status: 200 });
  });
  return seen;
}

const remote = { toolId: "kestrune-web-abcde", name: "web", server: { url: "https://s.test/mcp" } } as unknown as ToolInfo;

describe("the sign-in row", () => {
  it("names each state", () => {
    expect(["signed in", "expired", "needs sign-in"].map(signInLabel)).toEqual([
      "Signed in",
      "Sign-in expired",
      "Needs sign-in",
    ]);
  });

  it("signs in and then offers to sign out", async () => {
    const seen = bridge({ GetToolSignIn: ["needs sign-in", "signed in"], SignInTool: [null] });
    render(<SignInRow tool={remote} />);
    await waitFor(() => expect(screen.getByTestId("sign-in-state").textContent).toBe("Needs sign-in"));
    fireEvent.click(screen.getByText("Sign in to web"));
    await waitFor(() => expect(screen.getByTestId("sign-in-state").textContent).toBe("Signed in"));
    expect(screen.getByText("Sign out")).toBeTruthy();
    expect(seen.map(([op, args]) => [op, args])).toEqual([
      ["GetToolSignIn", ["kestrune-web-abcde"]],
      ["SignInTool", ["kestrune-web-abcde"]],
      ["GetToolSignIn", ["kestrune-web-abcde"]],
    ]);
  });

  it("shows a failed sign-in", async () => {
    bridge({ GetToolSignIn: ["expired", "expired"], SignInTool: [new Error("sign-in failed: sign-in was not finished in time")] });
    render(<SignInRow tool={remote} />);
    await waitFor(() => expect(screen.getByTestId("sign-in-state").textContent).toBe("Sign-in expired"));
    fireEvent.click(screen.getByText("Sign in to web"));
    await waitFor(() =>
      expect(screen.getByRole("alert").textContent).toBe("sign-in failed: sign-in was not finished in time"),
    );
  });

  it("is not shown for a local tool", () => {
    bridge({});
    const local = { ...remote, server: { command: "npx" } } as unknown as ToolInfo;
    const { container } = render(<SignInRow tool={local} />);
    expect(container.textContent).toBe("");
  });
});
