// Drives a real MCP client (the official SDK) through a stdio server command
// and prints what it saw as one JSON document on standard output.
//
// usage: node mcp_client.mjs '<steps json>' <command> [args...]
// steps: [{"op":"listTools"}, {"op":"callTool","name":"echo","arguments":{...}}]
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { runSteps } from "./run_steps.mjs";

const [steps, command, ...args] = process.argv.slice(2);
const transport = new StdioClientTransport({ command, args, stderr: "ignore" });
const client = new Client({ name: "kestrune-e2e-client", version: "1.2.3" });
const out = await runSteps(client, transport, steps);
process.stdout.write(JSON.stringify(out) + "\n");
