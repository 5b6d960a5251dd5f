// Drives a real MCP client (the official SDK) through a stdio server command
// and prints what it saw as one JSON document on standard output.
//
// usage: [KES_ENTRY_ENV='<env json>'] node mcp_client.mjs '<steps json>' <command> [args...]
// steps: [{"op":"listTools"}, {"op":"callTool","name":"echo","arguments":{...}}]
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport, getDefaultEnvironment } from "@modelcontextprotocol/sdk/client/stdio.js";
import { runSteps } from "./run_steps.mjs";

const [steps, command, ...args] = process.argv.slice(2);
// KES_ENTRY_ENV: the entry's "env" as its client resolved it (JSON), given to
// the command on top of the few variables the SDK passes on, as a client
// does for the server it starts.
const entryEnv = process.env.KES_ENTRY_ENV ? JSON.parse(process.env.KES_ENTRY_ENV) : undefined;
const env = entryEnv ? { ...getDefaultEnvironment(), ...entryEnv } : undefined;
const transport = new StdioClientTransport({ command, args, env, stderr: "ignore" });
const client = new Client({ name: "kestrune-e2e-client", version: "1.2.3" });
const out = await runSteps(client, transport, steps);
process.stdout.write(JSON.stringify(out) + "\n");
