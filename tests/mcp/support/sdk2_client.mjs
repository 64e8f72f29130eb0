// The official SDK's 2.x client against a server, for interop tests.
//
//   node sdk2_client.mjs PEERS_DIR MODE QUERY COMMAND ARGS...    (stdio)
//   node sdk2_client.mjs PEERS_DIR MODE QUERY http://HOST:PORT/mcp
//
// MODE: "legacy" (the handshake), "auto" (probe, fall back) or "modern"
// (pinned to 2026-07-28). Lists the tools, calls graphql with QUERY, and
// prints {"version", "tools", "result"} as JSON.
import { pathToFileURL } from "node:url";
import path from "node:path";

const [peers, mode, query, command, ...args] = process.argv.slice(2);
const load = (file) =>
  import(pathToFileURL(path.join(peers, "node_modules/@modelcontextprotocol/client/dist", file)).href);
const { Client, StreamableHTTPClientTransport } = await load("index.mjs");
const { StdioClientTransport } = await load("stdio.mjs");

const versionNegotiation = mode === "legacy" ? { mode: "legacy" }
  : mode === "auto" ? { mode: "auto" } : { mode: { pin: "2026-07-28" } };
const transport = command.startsWith("http")
  ? new StreamableHTTPClientTransport(new URL(command))
  : new StdioClientTransport({ command, args, env: { ...process.env }, stderr: "inherit" });
const client = new Client({ name: "sdk2-test-client", version: "1.0.0" }, { versionNegotiation });
await client.connect(transport);
const { tools } = await client.listTools();
const result = await client.callTool({ name: "graphql", arguments: { query } }, undefined,
                                     { timeout: 30000 });
console.log(JSON.stringify({ version: client.getNegotiatedProtocolVersion(),
                             tools: tools.map((tool) => tool.name), result }));
await client.close();
