// The official TypeScript SDK's client over Streamable HTTP, as the anchor
// for bench/bench_mcp_http.py. It connects once, then runs the workloads the
// bench asks for on stdin, one JSON line each, and answers each with one line:
//
//   {"mode": "one", "calls": 200}        echo calls one after another
//   {"mode": "inflight", "calls": 100}   that many echo calls at once (Promise.all)
//   -> {"seconds": 0.25}                 wall time of the whole workload
//
//   node sdk_http_client.mjs PEERS_DIR URL
import path from "node:path";
import readline from "node:readline";
import { pathToFileURL } from "node:url";

const [peers, url] = process.argv.slice(2);
const sdk = (file) =>
  import(pathToFileURL(path.join(peers, "node_modules/@modelcontextprotocol/sdk/dist/esm", file)).href);
const { Client } = await sdk("client/index.js");
const { StreamableHTTPClientTransport } = await sdk("client/streamableHttp.js");

const client = new Client({ name: "bench", version: "1.0.0" });
const transport = new StreamableHTTPClientTransport(new URL(url));
await client.connect(transport);

const echo = (i) => client.callTool({ name: "echo", arguments: { message: `m${i}` } });

const lines = readline.createInterface({ input: process.stdin });
process.stdout.write(JSON.stringify({ ready: true }) + "\n");
for await (const line of lines) {
  const { mode, calls } = JSON.parse(line);
  const start = process.hrtime.bigint();
  if (mode === "one") {
    for (let i = 0; i < calls; i++) await echo(i);
  } else {
    await Promise.all(Array.from({ length: calls }, (_, i) => echo(i)));
  }
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  process.stdout.write(JSON.stringify({ seconds }) + "\n");
}
await transport.terminateSession().catch(() => {});
await client.close();
