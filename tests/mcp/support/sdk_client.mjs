// The official TypeScript SDK's client against a server it spawns.
//
//   node sdk_client.mjs PEERS_DIR '{"calls": [...], "together": [...]}' COMMAND ARGS...
//   node sdk_client.mjs PEERS_DIR PLAN http://HOST:PORT/mcp    (Streamable HTTP)
//
// Lists the tools, makes each of "calls" ({"name", "arguments"}) one after
// the other, then all of "together" at once, and prints {"server", "tools",
// "results", "together"} as JSON. A call that throws gives {"thrown":
// message} in its place.
import { pathToFileURL } from "node:url";
import path from "node:path";

const [peers, plan, command, ...args] = process.argv.slice(2);
const sdk = (file) =>
  import(pathToFileURL(path.join(peers, "node_modules/@modelcontextprotocol/sdk/dist/esm", file)).href);
const { Client } = await sdk("client/index.js");
const { StdioClientTransport } = await sdk("client/stdio.js");
const { StreamableHTTPClientTransport } = await sdk("client/streamableHttp.js");

const { calls = [], together = [] } = JSON.parse(plan);
const transport = command.startsWith("http")
  ? new StreamableHTTPClientTransport(new URL(command))
  : new StdioClientTransport({ command, args, env: { ...process.env }, stderr: "inherit" });
const client = new Client({ name: "sdk-test-client", version: "1.0.0" });
await client.connect(transport);
const { tools } = await client.listTools();
const one = (call) =>
  client.callTool(call, undefined, { timeout: 30000 }).catch((error) => ({ thrown: String(error.message) }));
const results = [];
for (const call of calls) results.push(await one(call));
const at_once = await Promise.all(together.map(one));
process.stdout.write(JSON.stringify({ server: client.getServerVersion(), tools, results, together: at_once }) + "\n");
await client.close();
