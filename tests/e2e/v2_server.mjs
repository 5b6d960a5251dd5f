// A server built on the official SDK v2, which answers the 2026-07-28
// revision (and 2025-era requests statelessly). Its tools: "echo", and
// "confirm", which asks its client for a confirmation through an "input
// required" result before it answers.
//
// usage: node v2_server.mjs stdio
//        node v2_server.mjs http   (prints "PORT <n>" once it listens on 127.0.0.1)
//        node v2_server.mjs http-strict   (the same, refusing every 2025-era request)
import http from "node:http";
import { McpServer, createMcpHandler, inputRequired, acceptedContent } from "@modelcontextprotocol/server";
import { serveStdio } from "@modelcontextprotocol/server/stdio";
import { z } from "zod";

export const kServerName = "kestrune-e2e-v2-server";

function newServer() {
  const server = new McpServer({ name: kServerName, version: "2.0.1" }, { capabilities: { tools: {} } });
  server.registerTool(
    "echo",
    { description: "Echoes its message", inputSchema: z.object({ message: z.string() }) },
    async ({ message }) => ({ content: [{ type: "text", text: `Echo: ${message}` }] }),
  );
  const confirmation = z.object({ confirm: z.boolean() });
  server.registerTool(
    "confirm",
    { description: "Asks its client before it answers", inputSchema: z.object({ what: z.string() }) },
    async ({ what }, ctx) => {
      const answer = acceptedContent(ctx.mcpReq.inputResponses, "confirm", confirmation);
      if (answer?.confirm !== true) {
        return inputRequired({
          inputRequests: { confirm: inputRequired.elicit({ message: `Confirm ${what}?`, requestedSchema: confirmation }) },
          requestState: "round-1",
        });
      }
      return { content: [{ type: "text", text: `Confirmed: ${what}` }] };
    },
  );
  return server;
}

// node:http in front of the SDK's fetch-style handler.
async function toRequest(req, port) {
  const chunks = [];
  for await (const piece of req) chunks.push(piece);
  const headers = new Headers();
  for (const [name, value] of Object.entries(req.headers)) headers.set(name, Array.isArray(value) ? value.join(", ") : value);
  const init = { method: req.method, headers };
  if (req.method !== "GET" && req.method !== "HEAD" && chunks.length > 0) init.body = Buffer.concat(chunks);
  return new Request(`http://127.0.0.1:${port}${req.url}`, init);
}

async function serveHttp(strict) {
  const handler = createMcpHandler(newServer, strict ? { legacy: "reject" } : {});
  const server = http.createServer(async (req, res) => {
    try {
      const answer = await handler.fetch(await toRequest(req, server.address().port));
      res.writeHead(answer.status, Object.fromEntries(answer.headers.entries()));
      if (answer.body) for await (const piece of answer.body) res.write(piece);
      res.end();
    } catch {
      if (!res.headersSent) res.writeHead(500);
      res.end();
    }
  });
  server.listen(0, "127.0.0.1", () => process.stdout.write(`PORT ${server.address().port}\n`));
}

if (process.argv[2] === "http" || process.argv[2] === "http-strict") await serveHttp(process.argv[2] === "http-strict");
else serveStdio(newServer);
