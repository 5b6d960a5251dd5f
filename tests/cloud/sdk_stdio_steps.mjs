// The official SDK client over stdio, through Kestrune's stdio client, as a
// chat desktop application would reach a remote tool. Runs the steps in
// order and prints one JSON line per step: "call" calls "whoami" ({"text"}
// or {"error"}), "POST:<address>" posts to a control address first.
//
//   node sdk_stdio_steps.mjs <kestrune> <gateway address> <toolId> <step>...
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const [program, address, toolId, ...steps] = process.argv.slice(2);
const client = new Client({ name: 'sdk-stdio-steps', version: '1.0.0' });
try {
  await client.connect(new StdioClientTransport({ command: program, args: [address, toolId], stderr: 'ignore' }));
} catch (err) {
  process.stdout.write(JSON.stringify({ error: String(err.message ?? err) }) + '\n');
  process.exit(0);
}
for (const step of steps) {
  if (step.startsWith('POST:')) {
    await fetch(step.slice(5), { method: 'POST' });
    continue;
  }
  try {
    const result = await client.callTool({ name: 'whoami', arguments: {} });
    process.stdout.write(JSON.stringify({ text: result.content?.[0]?.text ?? '' }) + '\n');
  } catch (err) {
    process.stdout.write(JSON.stringify({ error: String(err.message ?? err) }) + '\n');
  }
}
await client.close();
