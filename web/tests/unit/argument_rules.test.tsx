import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { opensRule, SecurityAlerts } from "../../src/alerts/SecurityAlerts";
import { dispatchForTesting } from "../../src/bridge/transport";
import type { ArgumentRule, ToolMethod } from "../../src/bridge/types";
import { folderOf, prefillRule, ruleOf, ruleText, urlHost } from "../../src/rules/ruleDraft";
import { PolicyDialog } from "../../src/toolpanel/ToolDialogs";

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

describe("the rule made from a call", () => {
  it("takes each argument exactly, a path by its folder and a URL by its host", () => {
    const cases: Array<{ name: string; value: unknown; want: { kind: string; text: string } }> = [
      { name: "a path", value: "/home/a/work/notes.txt", want: { kind: "inFolder", text: "/home/a/work" } },
      { name: "a folder path", value: "/home/a/work/", want: { kind: "inFolder", text: "/home/a" } },
      { name: "the root", value: "/x", want: { kind: "inFolder", text: "/" } },
      { name: "a URL", value: "https://api.example.com:8443/v1?q=1", want: { kind: "onHost", text: "api.example.com" } },
      { name: "an IDN URL", value: "https://B\u00fccher.example/x", want: { kind: "onHost", text: "xn--bcher-kva.example" } },
      { name: "a relative path is a text", value: "notes.txt", want: { kind: "equals", text: '"notes.txt"' } },
      { name: "no host is no URL", value: "mailto:a@b", want: { kind: "equals", text: '"mailto:a@b"' } },
      { name: "a number", value: 3, want: { kind: "equals", text: "3" } },
      { name: "an object", value: { a: [1, { b: true }] }, want: { kind: "equals", text: '{"a":[1,{"b":true}]}' } },
      { name: "null", value: null, want: { kind: "equals", text: "null" } },
    ];
    for (const c of cases) {
      const draft = prefillRule("m", { arg: c.value });
      expect(draft.decision, c.name).toBe("allow");
      expect(draft.conditions, c.name).toEqual([{ argument: "arg", ...c.want }]);
    }
    expect(prefillRule("m", null).conditions).toEqual([]);
    expect(folderOf("/a/b/")).toBe("/a");
    expect(urlHost("example.com/x")).toBeNull();
  });

  it("reads the editor's fields back into a rule, or says what is wrong", () => {
    const one = (kind: string, text: string, argument = "p") =>
      ruleOf({ method: "m", decision: "allow", conditions: [{ argument, kind: kind as "equals", text }] });
    const value = (r: ReturnType<typeof ruleOf>) => ("rule" in r ? r.rule.conditions[0].value : r.error);
    expect(value(one("equals", "3"))).toBe(3);
    expect(value(one("equals", '"3"'))).toBe("3");
    expect(value(one("equals", "abc"))).toBe("abc");
    expect(value(one("equals", '{"a":1}'))).toEqual({ a: 1 });
    expect(value(one("inFolder", " ~/work "))).toBe("~/work");
    expect(value(one("inFolder", "work"))).toBe("The folder for p must be a full path (starting with / or ~/).");
    expect(value(one("onHost", ""))).toBe("Give a value for p.");
    expect(value(one("equals", "1", " "))).toBe("Every condition names an argument.");
    expect(ruleOf({ method: "m", decision: "allow", conditions: [] })).toEqual({
      error: "A rule needs at least one condition.",
    });
    expect(
      ruleText({ method: "read_file", decision: "allow", conditions: [{ argument: "path", kind: "inFolder", value: "/w" }] }),
    ).toBe('allow read_file when path in folder "/w"');
  });
});

const alert = (id: string) => ({
  alertId: id,
  title: "Security Alert",
  details: "d",
  appName: "Cursor",
  toolName: "files",
  methodName: "read_file",
  arguments: { path: "/home/a/work/notes.txt", n: 2 },
});

describe("Allow these arguments", () => {
  it("R and the rule button open the rule; no other key does", () => {
    document.body.innerHTML = '<div class="alert-box"><button data-action="rule">R</button><button data-answer="no">No</button></div>';
    const [rule, no] = Array.from(document.querySelectorAll("button"));
    const box = document.querySelector(".alert-box");
    expect(opensRule("r", false, document.body, box)).toBe(true);
    expect(opensRule("R", false, document.body, box)).toBe(true);
    expect(opensRule("r", true, document.body, box)).toBe(false);
    expect(opensRule("r", false, document.body, box, true)).toBe(false);
    expect(opensRule("Enter", false, rule, box)).toBe(true);
    expect(opensRule(" ", false, rule, box)).toBe(true);
    expect(opensRule("Enter", false, no, box)).toBe(false);
    expect(opensRule("Enter", false, document.body, box)).toBe(false);
    document.body.innerHTML = "";
  });

  it("opens the rule made from the call, lets it be widened, saves it and answers the call", async () => {
    const calls = backend({ AnswerSecurityAlertWithRule: () => true });
    render(<SecurityAlerts />);
    act(() => dispatchForTesting("security_alert", alert("aaaaa")));
    fireEvent.keyDown(document.body, { key: "r" });
    const folder = screen.getByRole("textbox", { name: "Value of condition 1" }) as HTMLInputElement;
    expect(folder.value).toBe("/home/a/work");
    expect((screen.getByRole("textbox", { name: "Value of condition 2" }) as HTMLInputElement).value).toBe("2");
    // Typing in the editor answers nothing.
    fireEvent.keyDown(folder, { key: "y" });
    fireEvent.change(folder, { target: { value: "/home/a" } });
    fireEvent.click(screen.getByRole("button", { name: "Remove condition 2" }));
    fireEvent.click(screen.getByRole("button", { name: "Save rule and answer" }));
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    const rule: ArgumentRule = {
      method: "read_file",
      decision: "allow",
      conditions: [{ argument: "path", kind: "inFolder", value: "/home/a" }],
    };
    expect(calls).toEqual([["AnswerSecurityAlertWithRule", ["aaaaa", rule]]]);
  });

  it("a rule that does not decide the call leaves the alert to answer; Escape leaves the editor only", async () => {
    const calls = backend({ AnswerSecurityAlertWithRule: () => false });
    render(<SecurityAlerts />);
    act(() => dispatchForTesting("security_alert", alert("bbbbb")));
    fireEvent.click(screen.getByRole("button", { name: "Allow these arguments" }));
    fireEvent.keyDown(screen.getByRole("textbox", { name: "Value of condition 1" }), { key: "Escape" });
    expect(screen.getByRole("button", { name: "No" })).toBeTruthy();
    expect(calls).toEqual([]);
    fireEvent.keyDown(document.body, { key: "r" });
    fireEvent.click(screen.getByRole("button", { name: "Save rule and answer" }));
    await screen.findByText("The rule was saved, but it does not decide this call: answer it here.");
    expect(screen.getByRole("button", { name: "Yes" })).toBeTruthy();
    expect(calls.map((c) => c[0])).toEqual(["AnswerSecurityAlertWithRule"]);
  });

  it("R from a focused answer keeps the keyboard in the editor; Escape anywhere closes it, never answering", async () => {
    const calls = backend({ AnswerSecurityAlertWithRule: () => true });
    render(<SecurityAlerts />);
    act(() => dispatchForTesting("security_alert", alert("ddddd")));
    // The user moved to "No", then pressed R: that button goes with the answers.
    screen.getByRole("button", { name: "No" }).focus();
    fireEvent.keyDown(document.activeElement!, { key: "r" });
    const editor = screen.getByRole("group", { name: "Rule on arguments" });
    expect(editor.contains(document.activeElement) || document.activeElement === editor).toBe(true);
    // Enter in the editor answers nothing.
    fireEvent.keyDown(document.activeElement!, { key: "Enter" });
    expect(screen.getByRole("group", { name: "Rule on arguments" })).toBeTruthy();
    // Escape with the focus lost to the page still closes the editor only.
    (document.activeElement as HTMLElement).blur();
    fireEvent.keyDown(document.body, { key: "Escape" });
    expect(screen.queryByRole("group", { name: "Rule on arguments" })).toBeNull();
    expect(screen.getByRole("button", { name: "No" })).toBeTruthy();
    expect(calls).toEqual([]);
    // The alert's own keys work again: Escape now is its "No".
    fireEvent.keyDown(document.body, { key: "Escape" });
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(calls).toEqual([["AnswerSecurityAlert", ["ddddd", "no"]]]);
  });

  it("a refused rule says why and stays open", async () => {
    backend({ AnswerSecurityAlertWithRule: () => new Error("rule has no condition") });
    render(<SecurityAlerts />);
    act(() => dispatchForTesting("security_alert", alert("ccccc")));
    fireEvent.keyDown(document.body, { key: "r" });
    fireEvent.click(screen.getByRole("button", { name: "Save rule and answer" }));
    await screen.findByText("The rule was not saved: rule has no condition");
    expect(screen.getByRole("group", { name: "Rule on arguments" })).toBeTruthy();
  });
});

const method = (name: string): ToolMethod => ({ id: 0, name, description: "", params: null, policy: "Always Ask" });

describe("the policy dialog's rules", () => {
  const stored: ArgumentRule[] = [
    { method: "read_file", decision: "allow", conditions: [{ argument: "path", kind: "inFolder", value: "/w" }] },
    { method: "write_file", decision: "block", conditions: [{ argument: "path", kind: "matches", value: "*" }] },
  ];
  function open() {
    const onSave = vi.fn(async () => "");
    const onRemove = vi.fn(async () => "");
    const onEvery = vi.fn();
    render(
      <PolicyDialog
        toolName="files"
        methods={[method("read_file"), method("write_file")]}
        readOnlyWithoutAsking={false}
        onReadOnlyWithoutAsking={() => {}}
        onPolicy={() => {}}
        onClose={() => {}}
        rules={stored}
        onSaveRule={onSave}
        onRemoveRule={onRemove}
        onApproveEveryMethod={onEvery}
      />,
    );
    return { onSave, onRemove, onEvery };
  }

  it("shows each rule as its events name it, and removes one", async () => {
    const { onRemove } = open();
    expect([...document.querySelectorAll(".rule-text")].map((e) => e.textContent)).toEqual([
      '1. allow read_file when path in folder "/w"',
      '2. block write_file when path matches "*"',
    ]);
    fireEvent.click(screen.getByRole("button", { name: "Remove rule 2" }));
    await waitFor(() => expect(onRemove).toHaveBeenCalledWith(1));
  });

  it("edits a rule in place and adds a new one", async () => {
    const { onSave } = open();
    fireEvent.click(screen.getByRole("button", { name: "Edit rule 1" }));
    fireEvent.change(screen.getByRole("combobox", { name: "Decision" }), { target: { value: "ask" } });
    fireEvent.click(screen.getByRole("button", { name: "Save rule" }));
    await waitFor(() => expect(onSave).toHaveBeenCalledWith(0, { ...stored[0], decision: "ask" }));
    await waitFor(() => expect(screen.getByRole("button", { name: "Add rule" })).toBeTruthy());
    fireEvent.click(screen.getByRole("button", { name: "Add rule" }));
    fireEvent.change(screen.getByRole("combobox", { name: "Method" }), { target: { value: "write_file" } });
    fireEvent.change(screen.getByRole("textbox", { name: "Argument of condition 1" }), { target: { value: "path" } });
    fireEvent.change(screen.getByRole("textbox", { name: "Value of condition 1" }), { target: { value: '"/etc/passwd"' } });
    fireEvent.click(screen.getByRole("button", { name: "Save rule" }));
    await waitFor(() =>
      expect(onSave).toHaveBeenLastCalledWith(-1, {
        method: "write_file",
        decision: "allow",
        conditions: [{ argument: "path", kind: "equals", value: "/etc/passwd" }],
      }),
    );
  });

  it("approves every method of the tool from one button", () => {
    const { onEvery } = open();
    fireEvent.click(screen.getByRole("button", { name: "Approve every method of this tool always" }));
    expect(onEvery).toHaveBeenCalledTimes(1);
  });
});
