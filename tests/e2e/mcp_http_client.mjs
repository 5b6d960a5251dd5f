// Drives a real MCP client (the official SDK) over HTTP and prints what it
// saw as one JSON document on standard output.
//
// usage: node mcp_http_client.mjs '<steps json>' <streamable|sse> <url>
// steps: [{"op":"listTools"}, {"op":"callTool","name":"echo","arguments":{...}}]
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";
import { SSEClientTransport } from "@modelcontextprotocol/sdk/client/sse.js";

const [steps, kind, url] = process.argv.slice(2);
const transport =
  kind === "sse" ? new SSEClientTransport(new URL(url)) : new StreamableHTTPClientTransport(new URL(url));
const client = new Client({ name: "kestrune-e2e-http-client", version: "1.2.3" });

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
