import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { SpacesBlock } from "../../src/tooldialog/SpacesBlock";

// Answers the page's calls as the development host would: op -> body, or
// an Error for a failed call.
function backend(answers: Record<string, (args: unknown[]) => unknown>) {
  vi.stubGlobal("fetch", async (url: string, init: RequestInit) => {
    const op = url.replace("/call/", "");
    const answer = answers[op]?.(JSON.parse(String(init.body)) as unknown[]);
    if (answer instanceof Error) return new Response(JSON.stringify({ error: answer.message }), { status: 500 });
    return new Response(JSON.stringify(answer ?? null), { status: 200 });
  });
}

afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
});

describe("the tool dialog's spaces", () => {
  it("says why the spaces or the sign-in failed instead of an empty answer", async () => {
    type Answers = Record<string, (args: unknown[]) => unknown>;
    const cases: Array<{ name: string; answers: Answers; click: string | null; text: string }> = [
      {
        name: "spaces refused",
        answers: {
          ManageCloudUser: () => ({ email: "me@example.test" }),
          GetAllSpaces: () => new Error("cloud answered 401"),
        },
        click: null,
        text: "Could not load your spaces: cloud answered 401",
      },
      {
        name: "sign-in refused",
        answers: {
          ManageCloudUser: (args: unknown[]) =>
            args[0] === "status" ? { status: "not signed in" } : new Error("sign-in is not configured"),
        },
        click: "Sign in",
        text: "Sign in failed: sign-in is not configured",
      },
    ];
    for (const c of cases) {
      backend(c.answers);
      render(<SpacesBlock initialUrl="" onPick={() => undefined} />);
      if (c.click) fireEvent.click(await screen.findByText(c.click));
      expect(await screen.findByText(c.text), c.name).toBeTruthy();
      expect(screen.queryByText(/No spaces found/), c.name).toBeNull();
      cleanup();
    }
  });
});
