// Connects an SDK client over the given transport, runs the steps and
// returns what it saw: { results, serverVersion } or { error }.
// steps: [{"op":"listTools"}, {"op":"callTool","name":"echo","arguments":{...}}]
// A callTool step with "timeoutMs" gives up after that long, and the SDK
// then cancels the request ("notifications/cancelled").
export async function runSteps(client, transport, steps) {
  const out = { results: [] };
  try {
    await client.connect(transport);
    out.serverVersion = client.getServerVersion();
    for (const step of JSON.parse(steps)) {
      try {
        if (step.op === "listTools") {
          const r = await client.listTools();
          out.results.push({ tools: r.tools.map((t) => t.name) });
        } else if (step.op === "callTool") {
          const options = step.timeoutMs ? { timeout: step.timeoutMs } : undefined;
          out.results.push(await client.callTool({ name: step.name, arguments: step.arguments ?? {} }, undefined, options));
        } else {
          out.results.push({ error: `unknown op ${step.op}` });
        }
      } catch (e) {
        out.results.push({ error: String(e?.message ?? e) });
      }
    }
  } catch (e) {
    out.error = String(e?.message ?? e);
  } finally {
    await client.close().catch(() => {});
  }
  return out;
}
