// Drives a real MCP client (the official SDK) over HTTP and prints what it
// saw as one JSON document on standard output.
//
// usage: node mcp_http_client.mjs '<steps json>' <streamable|sse> <url>
// steps: [{"op":"listTools"}, {"op":"callTool","name":"echo","arguments":{...}}]
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";
import { SSEClientTransport } from "@modelcontextprotocol/sdk/client/sse.js";
import { runSteps } from "./run_steps.mjs";

const [steps, kind, url] = process.argv.slice(2);
const transport =
  kind === "sse" ? new SSEClientTransport(new URL(url)) : new StreamableHTTPClientTransport(new URL(url));
const client = new Client({ name: "kestrune-e2e-http-client", version: "1.2.3" });
const out = await runSteps(client, transport, steps);
process.stdout.write(JSON.stringify(out) + "\n");
process.exit(0);
