// The official TypeScript SDK's client against server-everything over stdio:
// the anchor for bench/bench_mcp.py. Runs one sample of each workload named
// on the command line and prints one JSON object of seconds per workload.
//
//   node sdk_client.mjs PEERS_DIR SERVER_ENTRY WORKLOAD...
//
// Workloads: one:N (N echo calls, one at a time), inflight:N (N echo calls
// in flight at once, Promise.all), longinflight:N and longone:N (N calls of
// trigger-long-running-operation, 50 ms in one step, in flight / one at a
// time). A suffix xR runs the workload R times over in one sample. Each
// workload gives [wall seconds, this process's processor seconds].
import { pathToFileURL } from "node:url";

const [peers, entry, ...workloads] = process.argv.slice(2);
const sdk = `${peers}/node_modules/@modelcontextprotocol/sdk/dist/esm/client`;
const { Client } = await import(pathToFileURL(`${sdk}/index.js`));
const { StdioClientTransport } = await import(pathToFileURL(`${sdk}/stdio.js`));

const client = new Client({ name: "bench", version: "1.0.0" });
await client.connect(new StdioClientTransport({ command: process.execPath, args: [entry, "stdio"] }));

const echo = () => client.callTool({ name: "echo", arguments: { message: "hi" } });
const long = () => client.callTool({
  name: "trigger-long-running-operation", arguments: { duration: 0.05, steps: 1 } });

async function oneAtATime(call, n) {
  for (let i = 0; i < n; i++) await call();
}
async function inFlight(call, n) {
  await Promise.all(Array.from({ length: n }, call));
}
const kinds = {
  one: (n) => oneAtATime(echo, n),
  inflight: (n) => inFlight(echo, n),
  longinflight: (n) => inFlight(long, n),
  longone: (n) => oneAtATime(long, n),
};

await oneAtATime(echo, 200);  // warm-up: JIT, the server's first calls
const seconds = {};
for (const workload of workloads) {
  const [kind, size] = workload.split(":");
  const [count, repeat = "1"] = size.split("x");
  const start = process.hrtime.bigint();
  const cpu = process.cpuUsage();
  for (let r = 0; r < Number(repeat); r++) await kinds[kind](Number(count));
  const used = process.cpuUsage(cpu);
  seconds[workload] = [Number(process.hrtime.bigint() - start) / 1e9,
                       (used.user + used.system) / 1e6];
}
console.log(JSON.stringify(seconds));
await client.close();
