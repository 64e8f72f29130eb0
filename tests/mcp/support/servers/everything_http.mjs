// Runs the reference server-everything in its Streamable HTTP mode, bound to
// 127.0.0.1 only (the server itself listens on every interface), on the port
// in PORT, where 0 takes any free port. Once bound, the port is written to the
// file named by PORT_FILE, so a test learns it without racing for a port.
//
//   PORT=0 PORT_FILE=/tmp/port node everything_http.mjs PEERS_DIR
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { pathToFileURL } from "node:url";

const peers = process.argv[2];
const entry = path.join(peers, "node_modules/@modelcontextprotocol/server-everything/dist/index.js");

const listen = http.Server.prototype.listen;
http.Server.prototype.listen = function (port, ...rest) {
  const callback = rest.find((arg) => typeof arg === "function");
  this.once("listening", () => {
    if (process.env.PORT_FILE) {
      const temporary = `${process.env.PORT_FILE}.part`;
      fs.writeFileSync(temporary, String(this.address().port));
      fs.renameSync(temporary, process.env.PORT_FILE);
    }
  });
  return listen.call(this, { port: Number(port), host: "127.0.0.1" }, callback);
};

process.argv = [process.argv[0], entry, "streamableHttp"];
await import(pathToFileURL(entry).href);
