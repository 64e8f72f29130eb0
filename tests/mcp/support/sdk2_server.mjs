// A server of the official SDK's 2.x line over stdio, for interop tests.
//   node sdk2_server.mjs PEERS_DIR [--modern-only | --legacy-only]
// Both eras by default (the SDK's serveStdio picks per connection), the
// stateless revision alone with --modern-only, the handshake alone with
// --legacy-only. Tools: echo (message), and add (a, b).
import { pathToFileURL } from "node:url";
import path from "node:path";

const peers = process.argv[2];
const load = (file) =>
  import(pathToFileURL(path.join(peers, "node_modules/@modelcontextprotocol/server/dist", file)).href);
const { McpServer, fromJsonSchema } = await load("index.mjs");
const { StdioServerTransport, serveStdio } = await load("stdio.mjs");

const modernOnly = process.argv.includes("--modern-only");
const legacyOnly = process.argv.includes("--legacy-only");

function build(options) {
const server = new McpServer({ name: "sdk2", version: "2.6.0" }, options);
server.registerTool("echo", {
  description: "Echoes the message.",
  inputSchema: fromJsonSchema({ type: "object", properties: { message: { type: "string" } },
                                required: ["message"] }),
  annotations: { readOnlyHint: true },
}, async ({ message }) => ({ content: [{ type: "text", text: message }] }));
server.registerTool("add", {
  description: "Adds two numbers.",
  inputSchema: fromJsonSchema({ type: "object", properties: { a: { type: "number" },
                                                             b: { type: "number" } } }),
  annotations: { readOnlyHint: true },
}, async ({ a, b }) => ({ content: [{ type: "text", text: String(a + b) }],
                          structuredContent: { sum: a + b } }));
return server;
}

if (legacyOnly) {
  await build({}).connect(new StdioServerTransport());
} else {
  serveStdio(() => build({ capabilities: { tools: {} } }), { legacy: modernOnly ? "reject" : "serve" });
}
