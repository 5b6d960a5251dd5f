import { afterEach, describe, expect, it, vi } from "vitest";
import { call, dispatchForTesting, on } from "../../src/bridge/transport";

describe("transport", () => {
  afterEach(() => vi.unstubAllGlobals());

  it("posts to the development host and rejects with the error text alone", async () => {
    const fetchMock = vi.fn(async (url: string, init: RequestInit) => {
      expect(url).toBe("/call/ToggleTool");
      expect(init.body).toBe('["t1",true]');
      return new Response(JSON.stringify({ error: "tool not found" }), { status: 400 });
    });
    vi.stubGlobal("fetch", fetchMock);
    await expect(call("ToggleTool", ["t1", true])).rejects.toBe("tool not found");
  });

  it("delivers events to subscribers until they unsubscribe", () => {
    const seen: unknown[] = [];
    const off = on("tool_connection_changed", (d) => seen.push(d));
    dispatchForTesting("tool_connection_changed", { toolId: "a", isConnected: true });
    off();
    dispatchForTesting("tool_connection_changed", { toolId: "b", isConnected: false });
    expect(seen).toEqual([{ toolId: "a", isConnected: true }]);
  });
});
