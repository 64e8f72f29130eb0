// The official TypeScript SDK's client for bench/bench_mcp_gateway.py: it
// connects once to a server (a command it starts on stdio, or a Streamable
// HTTP URL), then runs the workloads the bench asks for on stdin, one JSON
// line each, and answers each with one line:
//
//   {"mode": "one", "calls": 200}        calls one after another -> per-call ms
//   {"mode": "inflight", "calls": 100}   that many calls at once (Promise.all)
//   -> {"ms": [...]} (one) or {"seconds": 0.25} (inflight)
//
//   node gateway_client.mjs PEERS_DIR TOOL http URL
//   node gateway_client.mjs PEERS_DIR TOOL stdio COMMAND ARGS...
import path from "node:path";
import readline from "node:readline";
import { pathToFileURL } from "node:url";

const [peers, tool, kind, ...target] = process.argv.slice(2);
const sdk = (file) =>
  import(pathToFileURL(path.join(peers, "node_modules/@modelcontextprotocol/sdk/dist/esm", file)).href);
const { Client } = await sdk("client/index.js");

const client = new Client({ name: "bench", version: "1.0.0" });
let transport;
if (kind === "http") {
  const { StreamableHTTPClientTransport } = await sdk("client/streamableHttp.js");
  transport = new StreamableHTTPClientTransport(new URL(target[0]));
} else {
  const { StdioClientTransport } = await sdk("client/stdio.js");
  transport = new StdioClientTransport({ command: target[0], args: target.slice(1), env: process.env });
}
await client.connect(transport);

const call = async (i) => {
  const result = await client.callTool({ name: tool, arguments: { message: `m${i}` } });
  if (result.isError || !JSON.stringify(result.content).includes(`m${i}`)) {
    throw new Error(`unexpected result: ${JSON.stringify(result).slice(0, 300)}`);
  }
};

const lines = readline.createInterface({ input: process.stdin });
process.stdout.write(JSON.stringify({ ready: true }) + "\n");
for await (const line of lines) {
  const { mode, calls } = JSON.parse(line);
  if (mode === "one") {
    const ms = [];
    for (let i = 0; i < calls; i++) {
      const start = process.hrtime.bigint();
      await call(i);
      ms.push(Number(process.hrtime.bigint() - start) / 1e6);
    }
    process.stdout.write(JSON.stringify({ ms }) + "\n");
  } else {
    const start = process.hrtime.bigint();
    await Promise.all(Array.from({ length: calls }, (_, i) => call(i)));
    process.stdout.write(JSON.stringify({ seconds: Number(process.hrtime.bigint() - start) / 1e9 }) + "\n");
  }
}
if (kind === "http") await transport.terminateSession().catch(() => {});
await client.close();
