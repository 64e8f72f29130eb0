// The official TypeScript SDK's client against a server it spawns.
//
//   node sdk_client.mjs PEERS_DIR '{"calls": [...], "parallel": false}' COMMAND ARGS...
//
// Lists the tools, then makes each call ({"name", "arguments"}) one after the
// other or all at once, and prints {"tools": [...], "results": [...]} as JSON.
// A call that throws gives {"thrown": message} in its place.
import { pathToFileURL } from "node:url";
import path from "node:path";

const [peers, plan, command, ...args] = process.argv.slice(2);
const sdk = (file) =>
  import(pathToFileURL(path.join(peers, "node_modules/@modelcontextprotocol/sdk/dist/esm", file)).href);
const { Client } = await sdk("client/index.js");
const { StdioClientTransport } = await sdk("client/stdio.js");

const { calls = [], parallel = false } = JSON.parse(plan);
const transport = new StdioClientTransport({ command, args, env: { ...process.env }, stderr: "inherit" });
const client = new Client({ name: "sdk-test-client", version: "1.0.0" });
await client.connect(transport);
const { tools } = await client.listTools();
const one = (call) =>
  client.callTool(call, undefined, { timeout: 30000 }).catch((error) => ({ thrown: String(error.message) }));
let results = [];
if (parallel) {
  results = await Promise.all(calls.map(one));
} else {
  for (const call of calls) results.push(await one(call));
}
process.stdout.write(JSON.stringify({ server: client.getServerVersion(), tools, results }) + "\n");
await client.close();
