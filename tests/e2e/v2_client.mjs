// Drives the official SDK v2 client at the 2026-07-28 revision, over HTTP or
// through a stdio server command, and prints what it saw as one JSON
// document on standard output: { results, serverVersion, era } or { error }.
// It answers a server's confirmation request with "confirm": true.
//
// usage: node v2_client.mjs '<steps json>' http <url>
//        node v2_client.mjs '<steps json>' stdio <command> [args...]
// steps: [{"op":"listTools"}, {"op":"callTool","name":"echo","arguments":{...}}]
import { Client, StreamableHTTPClientTransport } from "@modelcontextprotocol/client";
import { StdioClientTransport } from "@modelcontextprotocol/client/stdio";

const [steps, kind, ...rest] = process.argv.slice(2);
const transport =
  kind === "http"
    ? new StreamableHTTPClientTransport(new URL(rest[0]))
    : new StdioClientTransport({ command: rest[0], args: rest.slice(1), stderr: "ignore" });
const client = new Client(
  { name: "kestrune-e2e-v2-client", version: "3.4.5" },
  { capabilities: { elicitation: { form: {} } }, versionNegotiation: { mode: { pin: "2026-07-28" } } },
);
client.setRequestHandler("elicitation/create", async () => ({ action: "accept", content: { confirm: true } }));

const out = { results: [] };
try {
  await client.connect(transport);
  out.serverVersion = client.getServerVersion();
  out.era = client.getNegotiatedProtocolVersion();
  for (const step of JSON.parse(steps)) {
    try {
      if (step.op === "listTools") {
        const r = await client.listTools();
        out.results.push({ tools: r.tools.map((t) => t.name) });
      } else if (step.op === "callTool") {
        out.results.push(await client.callTool({ name: step.name, arguments: step.arguments ?? {} }));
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
process.stdout.write(JSON.stringify(out) + "\n");
process.exit(0);
