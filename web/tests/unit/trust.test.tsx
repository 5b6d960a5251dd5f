import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { argumentsText, waitingText } from "../../src/alerts/alertQueue";
import { keyAnswer, SecurityAlerts } from "../../src/alerts/SecurityAlerts";
import { dispatchForTesting } from "../../src/bridge/transport";
import type { KestruneConfig } from "../../src/bridge/types";
import { MainPage } from "../../src/pages/MainPage";
import { SettingsBanner } from "../../src/settings/SettingsBanner";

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

const alert = (id: string, args: unknown = { path: "/tmp/a" }) => ({
  alertId: id,
  title: "Security Alert",
  details: "The app Cursor is calling the tool files, method write. ...\nDo you approve?",
  appName: "Cursor",
  toolName: "files",
  methodName: "write",
  arguments: args,
});

describe("the alert's keys", () => {
  it("answers with the focused button, Enter with none is Yes, Escape is No, each letter its answer", () => {
    document.body.innerHTML =
      '<div class="alert-box"><button data-answer="no">No</button><button data-answer="yes">Yes</button>' +
      '<button data-answer="session">S</button><button data-answer="block">B</button>' +
      '<pre tabindex="0">args</pre></div><button id="behind" data-answer="yes">Behind</button>';
    const box = document.querySelector(".alert-box");
    const [no, yes, session, block] = Array.from(box!.querySelectorAll("button"));
    const pane = box!.querySelector("pre");
    const behind = document.getElementById("behind");
    const cases: Array<{
      name: string;
      key: string;
      focused: Element | null;
      repeat?: boolean;
      modified?: boolean;
      want: string | null;
    }> = [
      { name: "Enter, nothing focused", key: "Enter", focused: document.body, want: "yes" },
      { name: "Enter on the box itself", key: "Enter", focused: box, want: "yes" },
      { name: "Enter on No", key: "Enter", focused: no, want: "no" },
      { name: "Space on No", key: " ", focused: no, want: "no" },
      { name: "Enter on Yes", key: "Enter", focused: yes, want: "yes" },
      { name: "Space on Yes", key: " ", focused: yes, want: "yes" },
      { name: "Enter on Allow for this session", key: "Enter", focused: session, want: "session" },
      { name: "Enter on Always block", key: "Enter", focused: block, want: "block" },
      { name: "Space, nothing focused", key: " ", focused: document.body, want: null },
      { name: "Escape on Yes", key: "Escape", focused: yes, want: "no" },
      { name: "Escape on Always block", key: "Escape", focused: block, want: "no" },
      { name: "Escape, nothing focused", key: "Escape", focused: null, want: "no" },
      { name: "Enter on the arguments", key: "Enter", focused: pane, want: "yes" },
      { name: "Enter on a button behind the alert", key: "Enter", focused: behind, want: null },
      { name: "a held Enter", key: "Enter", focused: document.body, repeat: true, want: null },
      { name: "N", key: "n", focused: yes, want: "no" },
      { name: "Y", key: "Y", focused: no, want: "yes" },
      { name: "S", key: "s", focused: document.body, want: "session" },
      { name: "T", key: "t", focused: document.body, want: "tool-session" },
      { name: "A", key: "a", focused: document.body, want: "always" },
      { name: "B", key: "b", focused: document.body, want: "block" },
      { name: "W", key: "w", focused: document.body, want: "tool-always" },
      { name: "R opens the rule, it answers nothing", key: "r", focused: document.body, want: null },
      { name: "a held B", key: "b", focused: document.body, repeat: true, want: null },
      { name: "Ctrl+A", key: "a", focused: document.body, modified: true, want: null },
      { name: "another key", key: "q", focused: document.body, want: null },
      { name: "an arrow", key: "ArrowDown", focused: document.body, want: null },
    ];
    for (const c of cases) expect(keyAnswer(c.key, !!c.repeat, c.focused, box, !!c.modified), c.name).toBe(c.want);
    document.body.innerHTML = "";
  });

  it("in the dialog: each answer has its button, its key shown on it, and answers one alert", async () => {
    const cases = [
      { name: "Enter, nothing focused", focus: "", key: "Enter", want: "yes" },
      { name: "Enter on No", focus: "No", key: "Enter", want: "no" },
      { name: "Space on No", focus: "No", key: " ", want: "no" },
      { name: "Enter on Yes", focus: "Yes", key: "Enter", want: "yes" },
      { name: "Escape on Yes", focus: "Yes", key: "Escape", want: "no" },
      { name: "Enter on Always block", focus: "Always block", key: "Enter", want: "block" },
      { name: "S", focus: "", key: "s", want: "session" },
      { name: "T on No", focus: "No", key: "t", want: "tool-session" },
      { name: "A", focus: "", key: "A", want: "always" },
      { name: "B", focus: "", key: "b", want: "block" },
      { name: "N", focus: "", key: "n", want: "no" },
      { name: "Y", focus: "", key: "y", want: "yes" },
      { name: "W", focus: "", key: "w", want: "tool-always" },
    ];
    for (const c of cases) {
      const calls = backend({});
      render(<SecurityAlerts />);
      act(() => {
        dispatchForTesting("security_alert", alert("aaaaa"));
        dispatchForTesting("security_alert", alert("bbbbb"));
      });
      expect(screen.getByText("1 more alert is waiting")).toBeTruthy();
      const shown = screen.getAllByRole("button").filter((b) => b.hasAttribute("data-answer"));
      expect(
        shown.map((b) => b.textContent),
        c.name,
      ).toEqual([
        "No N",
        "Yes Y",
        "Allow for this session S",
        "Approve every method of this tool for this session T",
        "Always allow A",
        "Approve every method of this tool always W",
        "Always block B",
      ]);
      if (c.focus) screen.getByRole("button", { name: c.focus }).focus();
      const behind = vi.fn();
      document.addEventListener("keydown", behind);
      fireEvent.keyDown(document.activeElement ?? document.body, { key: c.key });
      document.removeEventListener("keydown", behind);
      await waitFor(() => expect(calls.length, c.name).toBe(1));
      expect(calls[0], c.name).toEqual(["AnswerSecurityAlert", ["aaaaa", c.want]]);
      expect(behind, c.name).not.toHaveBeenCalled();
      // The next alert is shown with no button focused.
      expect(document.activeElement?.closest("button"), c.name).toBeNull();
      expect(screen.queryByText("1 more alert is waiting"), c.name).toBeNull();
      cleanup();
    }
  });

  it("a click on an answer's button gives that answer", async () => {
    const calls = backend({});
    render(<SecurityAlerts />);
    act(() => dispatchForTesting("security_alert", alert("aaaaa")));
    fireEvent.click(screen.getByRole("button", { name: "Approve every method of this tool for this session" }));
    await waitFor(() => expect(calls).toEqual([["AnswerSecurityAlert", ["aaaaa", "tool-session"]]]));
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("shows app, tool, method and the arguments as readable text", () => {
    backend({});
    render(<SecurityAlerts />);
    act(() => dispatchForTesting("security_alert", alert("ccccc", { text: 'say "hi"\nand go', n: 3 })));
    expect(screen.getByText("Cursor")).toBeTruthy();
    expect(screen.getByText("files")).toBeTruthy();
    expect(screen.getByText("write")).toBeTruthy();
    expect(screen.getByLabelText("Arguments").textContent).toBe('text:\n  say "hi"\n  and go\nn: 3');
  });

  it("an alert that closed by itself goes, wherever it waits, and the user looking at it is told why", () => {
    const cases = [
      { reason: "timeout", text: "The alert for write of files closed: nobody answered in time. The call was refused." },
      { reason: "cancelled", text: "The alert for write of files closed: the app cancelled the call. The call was refused." },
      { reason: "disconnected", text: "The alert for write of files closed: the app disconnected. The call was refused." },
      { reason: "answered", text: "The alert for write of files closed: your earlier answer covers it." },
      {
        reason: "notification-allowed",
        text: "The alert for write of files closed: you allowed it from the desktop notification.",
      },
      {
        reason: "notification-blocked",
        text: "The alert for write of files closed: you blocked it from the desktop notification. The call was refused.",
      },
    ];
    for (const c of cases) {
      const calls = backend({});
      render(<SecurityAlerts />);
      act(() => {
        dispatchForTesting("security_alert", alert("aaaaa"));
        dispatchForTesting("security_alert", alert("bbbbb"));
        dispatchForTesting("security_alert", alert("ccccc"));
      });
      // One waiting behind goes without a word.
      act(() => dispatchForTesting("security_alert_closed", { alertId: "bbbbb", reason: c.reason }));
      expect(screen.getByText("1 more alert is waiting"), c.reason).toBeTruthy();
      expect(screen.queryByRole("status"), c.reason).toBeNull();
      // The one shown goes, the next is shown, and the notice says why.
      act(() => dispatchForTesting("security_alert_closed", { alertId: "aaaaa", reason: c.reason }));
      expect(screen.queryByText("1 more alert is waiting"), c.reason).toBeNull();
      expect(screen.getByRole("status").textContent, c.reason).toBe(c.text + "×");
      expect(screen.getAllByRole("dialog").length, c.reason).toBe(1);
      // Keys now answer the next one, never the closed one.
      fireEvent.keyDown(window, { key: "Escape" });
      expect(calls, c.reason).toEqual([["AnswerSecurityAlert", ["ccccc", "no"]]]);
      expect(screen.queryByRole("status"), c.reason).toBeNull();
      cleanup();
    }
  });

  it("writes arguments without JSON escapes", () => {
    const cases: Array<{ in: unknown; out: string }> = [
      { in: null, out: "No arguments" },
      { in: {}, out: "No arguments" },
      { in: { path: "/tmp/a b" }, out: "path: /tmp/a b" },
      { in: { q: 'a "quoted" \\ word' }, out: 'q: a "quoted" \\ word' },
      { in: { body: "line 1\nline 2" }, out: "body:\n  line 1\n  line 2" },
      { in: { n: 1.5, ok: false, none: null }, out: "n: 1.5\nok: false\nnone: null" },
      { in: { list: ["a", 2] }, out: "list:\n  - a\n  - 2" },
      { in: { opts: { deep: { x: "y" } }, empty: [] }, out: "opts:\n  deep:\n    x: y\nempty: []" },
      { in: { rows: [{ a: 1 }] }, out: "rows:\n  -\n    a: 1" },
    ];
    for (const c of cases) expect(argumentsText(c.in), JSON.stringify(c.in)).toBe(c.out);
    expect([waitingText(0), waitingText(1), waitingText(2), waitingText(4)]).toEqual([
      "",
      "",
      "1 more alert is waiting",
      "3 more alerts are waiting",
    ]);
  });
});

describe("the settings banner", () => {
  it("shows the status message while settings are not saved and goes by itself", async () => {
    let status = { saving: false, message: "Settings are not being saved: the keyring is locked" };
    backend({ GetSettingsStatus: () => status });
    render(<SettingsBanner pollMs={20} />);
    expect((await screen.findByRole("alert")).textContent).toBe(
      "Settings are not being saved: the keyring is locked. Changes made now are lost when Kestrune quits.",
    );
    status = { saving: true, message: "" };
    await waitFor(() => expect(screen.queryByRole("alert")).toBeNull());
  });
});

describe("failures on the main page", () => {
  const quiet = { GetAllToolConnections: () => ({}) };
  const config = (toolId: string): KestruneConfig => ({
    port: "11211",
    apps: [
      {
        name: "Cursor",
        displayName: "Cursor",
        hidden: false,
        configFiles: [
          {
            path: "~/.cursor/mcp.json",
            isPresent: true,
            tools: [
              {
                name: "files",
                toolId,
                server: { command: "npx" },
                isLogging: 0,
                isStdioForced: false,
                isHijacked: false,
                isPresent: true,
                isAbandoned: false,
              },
            ],
          },
        ],
      },
    ],
  });

  it("shows a refused enable in the tool's row with the backend's reason", async () => {
    const refusal = "settings cannot be saved: could not get encryption key: secret store is locked";
    backend({ ...quiet, GetSystemConfig: () => config("kestrune-files-aaaaa"), ToggleTool: () => new Error(refusal) });
    render(<MainPage />);
    fireEvent.click(await screen.findByRole("switch"));
    const row = await screen.findByText(`'files' was not enabled: ${refusal}`);
    expect(row.closest("tr")?.className).toBe("row-error");
  });

  it("moves the failure of a tool the reload no longer has to the top of the page", async () => {
    let id = "kestrune-files-aaaaa";
    backend({
      ...quiet,
      GetSystemConfig: () => config(id),
      ToggleTool: ([toolId]) => {
        id = "kestrune-files-bbbbb"; // a first-run scan replaced it
        return new Error(`tool not found: ${toolId}`);
      },
    });
    render(<MainPage />);
    fireEvent.click(await screen.findByRole("switch"));
    await waitFor(() =>
      expect(document.querySelector(".page-notice")?.textContent).toBe(
        "'files' was not enabled: tool not found: kestrune-files-aaaaa×",
      ),
    );
    expect(document.querySelector(".row-error")).toBeNull();
  });

  it("says once that the first enable turned on start at login, with the switch there", async () => {
    let login = false;
    backend({
      ...quiet,
      GetSystemConfig: () => config("kestrune-files-aaaaa"),
      GetStartAtLogin: () => login,
      ToggleTool: () => {
        login = true;
        return null;
      },
    });
    render(<MainPage />);
    fireEvent.click(await screen.findByRole("switch", { name: "Enable Tool" }));
    expect(await screen.findByText(/Kestrune will now start at login/)).toBeTruthy();
    await waitFor(() =>
      expect((screen.getByRole("switch", { name: "Start Kestrune at login" }) as HTMLInputElement).checked).toBe(true),
    );
  });
});
