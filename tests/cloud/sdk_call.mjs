// The official SDK client over Streamable HTTP: connects to the address,
// calls "whoami" and prints {"text"} or {"error"} as one JSON line. It does
// no OAuth of its own and sends an Authorization of its own, which the
// gateway must replace.
//
//   node sdk_call.mjs <url>
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

const url = process.argv[2];
const client = new Client({ name: 'sdk-call', version: '1.0.0' });
const transport = new StreamableHTTPClientTransport(new URL(url), {
  requestInit: { headers: { Authorization: 'Bearer client-own-token' } },
});
try {
  await client.connect(transport);
  const result = await client.callTool({ name: 'whoami', arguments: {} });
  process.stdout.write(JSON.stringify({ text: result.content?.[0]?.text ?? '' }) + '\n');
  await client.close();
} catch (err) {
  process.stdout.write(JSON.stringify({ error: String(err.message ?? err) }) + '\n');
}
