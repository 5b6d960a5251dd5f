import { act, cleanup, renderHook, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { useSecurityAlerts } from "../../src/alerts/useSecurityAlerts";
import { dispatchForTesting } from "../../src/bridge/transport";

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

const alert = (id: string) => ({
  alertId: id,
  title: "Security Alert",
  details: "The app Cursor is calling the tool files, method write.",
  appName: "Cursor",
  toolName: "files",
  methodName: "write",
  arguments: { path: "/tmp/a" },
});

function twoAlerts() {
  const alerts = renderHook(() => useSecurityAlerts());
  act(() => {
    dispatchForTesting("security_alert", alert("aaaaa"));
    dispatchForTesting("security_alert", alert("bbbbb"));
  });
  return alerts;
}

describe("the alert queue's state", () => {
  it("answers the alert in front and shows the next, telling the user when the answer got lost", async () => {
    const calls = backend({ AnswerSecurityAlert: () => new Error("no such alert") });
    const alerts = twoAlerts();
    expect(alerts.result.current.first?.alertId).toBe("aaaaa");
    act(() => alerts.result.current.answer("no"));
    expect(alerts.result.current.first?.alertId).toBe("bbbbb");
    expect(calls).toEqual([["AnswerSecurityAlert", ["aaaaa", "no"]]]);
    await waitFor(() =>
      expect(alerts.result.current.answerError).toBe("Your answer to the alert could not be delivered: no such alert"),
    );
  });

  it("drops an alert closed without the user, and tells them only if it was the one shown", () => {
    const alerts = twoAlerts();
    act(() => dispatchForTesting("security_alert_closed", { alertId: "bbbbb", reason: "answered" }));
    expect(alerts.result.current.queue.map((a) => a.alertId)).toEqual(["aaaaa"]);
    expect(alerts.result.current.closedNotice).toBe("");
    act(() => dispatchForTesting("security_alert_closed", { alertId: "aaaaa", reason: "answered" }));
    expect(alerts.result.current.first).toBeUndefined();
    expect(alerts.result.current.closedNotice).toBe("The alert for write of files closed: your earlier answer covers it.");
  });

  it("keeps the alert when its rule does not decide the call, and answers it when it does", async () => {
    const cases = [
      { decided: false, left: ["aaaaa", "bbbbb"], notice: "The rule was saved, but it does not decide this call: answer it here." },
      { decided: true, left: ["bbbbb"], notice: "" },
    ];
    for (const c of cases) {
      backend({ AnswerSecurityAlertWithRule: () => c.decided });
      const alerts = twoAlerts();
      act(() => alerts.result.current.openRule());
      expect(alerts.result.current.editing).toBe(true);
      await act(() => alerts.result.current.saveRule({ method: "write", decision: "allow", conditions: [] }));
      expect(alerts.result.current.queue.map((a) => a.alertId), String(c.decided)).toEqual(c.left);
      expect(alerts.result.current.ruleNotice).toBe(c.notice);
      alerts.unmount();
    }
  });
});
