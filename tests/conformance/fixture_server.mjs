// The conformance fixture: an MCP server, built on the official TypeScript
// SDK's low-level Server, with the tools, resources, prompts and completions
// that the conformance suite's server scenarios call by name.
//
//   node tests/conformance/fixture_server.mjs              (stdio)
//   node tests/conformance/fixture_server.mjs --port N     (Streamable HTTP on 127.0.0.1:N/mcp)
//
// The SDK comes from the installed MCP peers: $ZARNIC_MCP_PEERS (tools/dev
// sets it). Over HTTP each session has its own Server and transport; the
// transport keeps the events of its streams, so that a client cut off mid-call
// (test_reconnection) can resume with Last-Event-ID. A request outside any
// session gets a server of its own for that request alone: that is how the
// stateless wire of 2026-07-28 is served (`server/discover`, results that say
// their type and caching, the input requests of fixture_input_requests.mjs),
// on top of an SDK that knows the dated versions only. Over stdio the same
// goes for a request that names 2026-07-28 in its _meta (and for
// `server/discover`), beside the session of the handshake. On both, a
// `subscriptions/listen` request stays open and hears of changes of the tool
// and prompt lists (which test_trigger_tool_change and
// test_trigger_prompt_change make). Requests whose Host or
// Origin is not this machine, or whose routing headers contradict the body,
// are refused (fixture_headers.mjs). With --port 0 the system picks the port;
// the fixture prints "listening on URL" on standard error either way.
import { randomUUID } from "node:crypto";
import http from "node:http";
import path from "node:path";
import { pathToFileURL } from "node:url";

import { headerMismatch, isLocalRequest } from "./fixture_headers.mjs";
import { askInSession, inputRequests } from "./fixture_input_requests.mjs";

const PEERS = process.env.ZARNIC_MCP_PEERS;
if (!PEERS) {
  process.stderr.write("fixture_server: ZARNIC_MCP_PEERS is not set (run it through tools/dev)\n");
  process.exit(2);
}
const sdk = (file) =>
  import(pathToFileURL(path.join(PEERS, "node_modules/@modelcontextprotocol/sdk/dist/esm", file)).href);
const { Server } = await sdk("server/index.js");
const { StdioServerTransport } = await sdk("server/stdio.js");
const { StreamableHTTPServerTransport } = await sdk("server/streamableHttp.js");
const types = await sdk("types.js");
const { tools: INPUT_TOOLS, prompt: INPUT_PROMPT } = inputRequests(types);

// A 1x1 red PNG and a WAV of eight silent samples.
const PNG =
  "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAIAAACQd1PeAAAADElEQVR4nGP4z8AAAAMBAQDJ/pLvAAAAAElFTkSuQmCC";
const WAV = "UklGRiwAAABXQVZFZm10IBAAAAABAAEAQB8AAEAfAAABAAgAZGF0YQgAAACAgICAgICAgA==";
const NO_ARGUMENTS = { type: "object", properties: {} };
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const text = (value) => ({ content: [{ type: "text", text: value }] });

// ------------------------------------------------------------------ tools

const TOOLS = [
  {
    name: "test_simple_text",
    description: "Returns one text item",
    run: async () => text("This is a simple text response for testing."),
  },
  {
    name: "test_image_content",
    description: "Returns one PNG image",
    run: async () => ({ content: [{ type: "image", data: PNG, mimeType: "image/png" }] }),
  },
  {
    name: "test_audio_content",
    description: "Returns one WAV clip",
    run: async () => ({ content: [{ type: "audio", data: WAV, mimeType: "audio/wav" }] }),
  },
  {
    name: "test_embedded_resource",
    description: "Returns an embedded text resource",
    run: async () => ({
      content: [
        {
          type: "resource",
          resource: {
            uri: "test://embedded-resource",
            mimeType: "text/plain",
            text: "This is an embedded resource content.",
          },
        },
      ],
    }),
  },
  {
    name: "test_multiple_content_types",
    description: "Returns text, an image and an embedded resource",
    run: async () => ({
      content: [
        { type: "text", text: "Multiple content types test:" },
        { type: "image", data: PNG, mimeType: "image/png" },
        {
          type: "resource",
          resource: {
            uri: "test://mixed-content-resource",
            mimeType: "application/json",
            text: JSON.stringify({ test: "data", value: 123 }),
          },
        },
      ],
    }),
  },
  {
    name: "test_tool_with_logging",
    description: "Sends three log messages while it runs",
    run: async (_args, extra, session) => {
      await session.log("info", "Tool execution started", extra);
      await sleep(50);
      await session.log("info", "Tool processing data", extra);
      await sleep(50);
      await session.log("info", "Tool execution completed", extra);
      return text("Tool with logging executed successfully");
    },
  },
  {
    name: "test_tool_with_progress",
    description: "Reports progress 0, 50 and 100 of 100",
    run: async (_args, extra) => {
      const token = extra._meta?.progressToken;
      for (const progress of [0, 50, 100]) {
        if (progress > 0) await sleep(50);
        if (token !== undefined) {
          await extra.sendNotification({
            method: "notifications/progress",
            params: { progressToken: token, progress, total: 100 },
          });
        }
      }
      return text(`Tool with progress completed${token === undefined ? "" : ` (token ${token})`}`);
    },
  },
  {
    name: "test_error_handling",
    description: "Always fails",
    run: async () => ({
      isError: true,
      content: [{ type: "text", text: "This tool intentionally returns an error for testing" }],
    }),
  },
  {
    name: "test_sampling",
    description: "Asks the client's model to answer a prompt",
    inputSchema: {
      type: "object",
      properties: { prompt: { type: "string", description: "The prompt to send to the LLM" } },
      required: ["prompt"],
    },
    run: async (args, extra, session) => {
      session.require("sampling");
      const answer = await extra.sendRequest(
        {
          method: "sampling/createMessage",
          params: {
            messages: [{ role: "user", content: { type: "text", text: String(args.prompt ?? "") } }],
            maxTokens: 100,
          },
        },
        types.CreateMessageResultSchema,
      );
      const reply = answer.content?.type === "text" ? answer.content.text : JSON.stringify(answer.content);
      return text(`LLM response: ${reply}`);
    },
  },
  {
    name: "test_elicitation",
    description: "Asks the user for a name and an email address",
    inputSchema: {
      type: "object",
      properties: { message: { type: "string", description: "The message to show the user" } },
      required: ["message"],
    },
    run: async (args, extra, session) =>
      session.elicit(extra, String(args.message ?? ""), {
        type: "object",
        properties: {
          username: { type: "string", description: "User's response" },
          email: { type: "string", description: "User's email address" },
        },
        required: ["username", "email"],
      }, (answer) => `User response: action=${answer.action}, content=${JSON.stringify(answer.content ?? {})}`),
  },
  {
    name: "test_elicitation_sep1034_defaults",
    description: "Asks the user for fields that all have defaults",
    run: async (_args, extra, session) =>
      session.elicit(extra, "Please review your profile", {
        type: "object",
        properties: {
          name: { type: "string", description: "Your name", default: "John Doe" },
          age: { type: "integer", description: "Your age", default: 30 },
          score: { type: "number", description: "Your score", default: 95.5 },
          status: {
            type: "string",
            description: "Your status",
            enum: ["active", "inactive", "pending"],
            default: "active",
          },
          verified: { type: "boolean", description: "Whether you are verified", default: true },
        },
      }, completed),
  },
  {
    name: "test_elicitation_sep1330_enums",
    description: "Asks the user to pick from each kind of enumeration",
    run: async (_args, extra, session) =>
      session.elicit(extra, "Please pick your options", {
        type: "object",
        properties: {
          untitledSingle: { type: "string", enum: ["option1", "option2", "option3"] },
          titledSingle: {
            type: "string",
            oneOf: [
              { const: "value1", title: "First Option" },
              { const: "value2", title: "Second Option" },
              { const: "value3", title: "Third Option" },
            ],
          },
          legacyEnum: {
            type: "string",
            enum: ["opt1", "opt2", "opt3"],
            enumNames: ["Option One", "Option Two", "Option Three"],
          },
          untitledMulti: {
            type: "array",
            items: { type: "string", enum: ["option1", "option2", "option3"] },
          },
          titledMulti: {
            type: "array",
            items: {
              anyOf: [
                { const: "value1", title: "First Choice" },
                { const: "value2", title: "Second Choice" },
                { const: "value3", title: "Third Choice" },
              ],
            },
          },
        },
      }, completed),
  },
  {
    name: "json_schema_2020_12_tool",
    description: "Tool with JSON Schema 2020-12 features",
    inputSchema: {
      $schema: "https://json-schema.org/draft/2020-12/schema",
      type: "object",
      $defs: {
        address: {
          $anchor: "addressDef",
          type: "object",
          properties: { street: { type: "string" }, city: { type: "string" } },
        },
      },
      properties: {
        name: { type: "string" },
        address: { $ref: "#/$defs/address" },
        contactMethod: { type: "string", enum: ["phone", "email"] },
        phone: { type: "string" },
        email: { type: "string" },
      },
      allOf: [{ anyOf: [{ required: ["phone"] }, { required: ["email"] }] }],
      if: { properties: { contactMethod: { const: "phone" } }, required: ["contactMethod"] },
      then: { required: ["phone"] },
      else: { required: ["email"] },
      additionalProperties: false,
    },
    run: async (args) => text(`Received: ${JSON.stringify(args)}`),
  },
  {
    name: "test_custom_header",
    description: "Echoes a region that HTTP clients also send as the Mcp-Param-Region header",
    inputSchema: {
      type: "object",
      properties: { region: { type: "string", description: "A region name", "x-mcp-header": "Region" } },
      required: ["region"],
    },
    run: async (args) => text(`Region: ${args.region}`),
  },
  {
    name: "test_logging_tool",
    description: "Logs a line, then answers (a stateless request without a log level hears nothing)",
    run: async (_args, extra, session) => {
      await session.log("info", "test_logging_tool ran", extra);
      return text("Logged");
    },
  },
  {
    name: "test_trigger_tool_change",
    description: "Adds a tool, and tells the session its tool list changed",
    run: async (_args, _extra, session) => {
      const name = `test_added_tool_${TOOLS.length}`;
      TOOLS.push({ name, description: "Added by test_trigger_tool_change", run: async () => text(name) });
      await session.changed("notifications/tools/list_changed");
      return text(`Added ${name}`);
    },
  },
  {
    name: "test_trigger_prompt_change",
    description: "Adds a prompt, and tells the session its prompt list changed",
    run: async (_args, _extra, session) => {
      const name = `test_added_prompt_${PROMPTS.length}`;
      PROMPTS.push({ name, description: "Added by test_trigger_prompt_change", get: () => [
        { role: "user", content: { type: "text", text: name } }] });
      await session.changed("notifications/prompts/list_changed");
      return text(`Added ${name}`);
    },
  },
  {
    name: "test_reconnection",
    description: "Closes the request's event stream mid-call, then answers on the resumed stream",
    run: async (_args, extra) => {
      await sleep(100);
      if (extra.closeSSEStream) extra.closeSSEStream();
      await sleep(200);
      return text("Reconnection test completed");
    },
  },
];

function completed(answer) {
  return `Elicitation completed: action=${answer.action}, content=${JSON.stringify(answer.content ?? {})}`;
}

// -------------------------------------------------------------- resources

const RESOURCES = [
  {
    uri: "test://static-text",
    name: "static-text",
    description: "A static text resource",
    mimeType: "text/plain",
    read: (uri) => ({ uri, mimeType: "text/plain", text: "This is the content of the static text resource." }),
  },
  {
    uri: "test://static-binary",
    name: "static-binary",
    description: "A static PNG image",
    mimeType: "image/png",
    read: (uri) => ({ uri, mimeType: "image/png", blob: PNG }),
  },
  {
    uri: "test://watched-resource",
    name: "watched-resource",
    description: "A resource that can be subscribed to",
    mimeType: "text/plain",
    read: (uri) => ({ uri, mimeType: "text/plain", text: "Watched resource content" }),
  },
];
const TEMPLATE = /^test:\/\/template\/([^/]+)\/data$/;

function readResource(uri) {
  const fixed = RESOURCES.find((resource) => resource.uri === uri);
  if (fixed) return [fixed.read(uri)];
  const match = TEMPLATE.exec(uri);
  if (match) {
    const id = decodeURIComponent(match[1]);
    return [{
      uri,
      mimeType: "application/json",
      text: JSON.stringify({ id, templateTest: true, data: `Data for ID: ${id}` }),
    }];
  }
  throw new types.McpError(types.ErrorCode.InvalidParams, "Resource not found", { uri });
}

// ---------------------------------------------------------------- prompts

const PROMPTS = [
  {
    name: "test_simple_prompt",
    description: "A prompt without arguments",
    get: () => [{ role: "user", content: { type: "text", text: "This is a simple prompt for testing." } }],
  },
  {
    name: "test_prompt_with_arguments",
    description: "A prompt with two arguments",
    arguments: [
      { name: "arg1", description: "First test argument", required: true },
      { name: "arg2", description: "Second test argument", required: true },
    ],
    get: (args) => [{
      role: "user",
      content: { type: "text", text: `Prompt with arguments: arg1='${args.arg1}', arg2='${args.arg2}'` },
    }],
  },
  {
    name: "test_prompt_with_embedded_resource",
    description: "A prompt that embeds a resource",
    arguments: [{ name: "resourceUri", description: "URI of the resource to embed", required: true }],
    get: (args) => [
      {
        role: "user",
        content: {
          type: "resource",
          resource: { uri: args.resourceUri, mimeType: "text/plain", text: "Embedded resource content for testing." },
        },
      },
      { role: "user", content: { type: "text", text: "Please process the embedded resource above." } },
    ],
  },
  {
    name: "test_prompt_with_image",
    description: "A prompt with an image",
    get: () => [
      { role: "user", content: { type: "image", data: PNG, mimeType: "image/png" } },
      { role: "user", content: { type: "text", text: "Please analyze the image above." } },
    ],
  },
];
const LEVELS = ["debug", "info", "notice", "warning", "error", "critical", "alert", "emergency"];
const COMPLETIONS = ["paris", "park", "party", "test", "testing", "hello", "world"];

// ------------------------------------------------------------ the server

const STATELESS = "2026-07-28";
const META_VERSION = "io.modelcontextprotocol/protocolVersion";
// Results of the stateless wire say what they are, and listings and reads
// how long they may be kept.
const CACHED = new Set(["tools/list", "prompts/list", "resources/list", "resources/templates/list", "resources/read"]);

// A request schema that keeps the params the SDK does not know
// (`inputResponses`, `requestState`) instead of dropping them.
function withExtraParams(schema, params) {
  return schema.extend({ params: params.loose() });
}

const SERVER_INFO = { name: "zarnic-conformance-fixture", version: "1.0.0" };
const CAPABILITIES = {
  tools: { listChanged: true }, resources: { subscribe: true }, prompts: { listChanged: true }, logging: {}, completions: {},
};

// What `server/discover` answers on the stateless wire, which has no
// initialize: the versions, capabilities and name of the server.
function discovery() {
  return {
    resultType: "complete",
    ttlMs: 0,
    cacheScope: "private",
    supportedVersions: [STATELESS, ...types.SUPPORTED_PROTOCOL_VERSIONS],
    capabilities: CAPABILITIES,
    serverInfo: SERVER_INFO,
    _meta: { "io.modelcontextprotocol/serverInfo": SERVER_INFO },
  };
}

// The open `subscriptions/listen` requests of the stateless wire, each with
// the part of its filter this server honours: a change of a list reaches
// those that asked for it, tagged with the subscription's id (its request's).
const SUBSCRIPTION_ID = "io.modelcontextprotocol/subscriptionId";
const CHANGE_FLAGS = {
  "notifications/tools/list_changed": ["tools", "toolsListChanged"],
  "notifications/prompts/list_changed": ["prompts", "promptsListChanged"],
  "notifications/resources/list_changed": ["resources", "resourcesListChanged"],
};
const listeners = {
  open: new Set(),
  // Opens one for the listen request `request`; `send` writes a message to
  // its stream. Returns its close.
  listen(request, send) {
    const wanted = request.params?.notifications ?? {};
    const agreed = {};
    for (const [capability, flag] of Object.values(CHANGE_FLAGS)) {
      if (wanted[flag] === true && CAPABILITIES[capability]?.listChanged) agreed[flag] = true;
    }
    const listener = { id: request.id, agreed, send };
    this.open.add(listener);
    send({
      jsonrpc: "2.0",
      method: "notifications/subscriptions/acknowledged",
      params: { _meta: { [SUBSCRIPTION_ID]: request.id }, notifications: agreed },
    });
    return () => this.open.delete(listener);
  },
  changed(method) {
    const [, flag] = CHANGE_FLAGS[method] ?? [];
    for (const listener of this.open) {
      if (flag && listener.agreed[flag]) {
        listener.send({ jsonrpc: "2.0", method, params: { _meta: { [SUBSCRIPTION_ID]: listener.id } } });
      }
    }
  },
};

function newServer(wire) {
  const server = new Server(SERVER_INFO, { capabilities: CAPABILITIES });
  const subscriptions = new Set();
  const session = {
    // Sent as part of the call (on its stream), filtered by the level the
    // client set (on the stateless wire: the level of the request's _meta,
    // and none without one).
    async log(level, data, extra) {
      if (wire === STATELESS) {
        const wanted = extra._meta?.["io.modelcontextprotocol/logLevel"];
        if (!wanted || LEVELS.indexOf(level) < LEVELS.indexOf(wanted)) return;
      } else if (server.isMessageIgnored?.(level, extra.sessionId)) {
        return;
      }
      await extra.sendNotification({ method: "notifications/message", params: { level, logger: "fixture", data } });
    },
    // A list changed: the session hears of it, and so does every open
    // subscription of the stateless wire that asked for it.
    async changed(method) {
      if (wire !== STATELESS) await server.notification({ method });
      listeners.changed(method);
    },
    require(capability) {
      if (!server.getClientCapabilities()?.[capability]) {
        throw new types.McpError(types.ErrorCode.InvalidRequest, `the client does not support ${capability}`);
      }
    },
    async elicit(extra, message, requestedSchema, describe) {
      session.require("elicitation");
      const answer = await extra.sendRequest(
        { method: "elicitation/create", params: { message, requestedSchema } },
        types.ElicitResultSchema,
      );
      return text(describe(answer));
    },
  };
  // Through the protocol layer's own registration: the SDK's check of tool
  // results knows only the dated versions' shapes.
  const register = (schema, method, handler) => {
    const wrapped = async (request, extra) => {
      const result = await handler(request, extra);
      if (wire !== STATELESS) return result;
      return {
        resultType: "complete",
        ...(CACHED.has(method) ? { ttlMs: 0, cacheScope: "private" } : {}),
        ...result,
      };
    };
    Object.getPrototypeOf(Server.prototype).setRequestHandler.call(server, schema, wrapped);
  };

  register(types.ListToolsRequestSchema, "tools/list", async () => ({
    tools: [
      ...TOOLS.map(({ name, description, inputSchema }) => ({ name, description, inputSchema: inputSchema ?? NO_ARGUMENTS })),
      ...Object.keys(INPUT_TOOLS).map((name) => ({
        name,
        description: "Asks the client for input first (as input requests, or in a session its own requests)",
        inputSchema: NO_ARGUMENTS,
      })),
    ],
  }));
  register(withExtraParams(types.CallToolRequestSchema, types.CallToolRequestParamsSchema), "tools/call", async (request, extra) => {
    const { name } = request.params;
    if (INPUT_TOOLS[name]) {
      if (wire !== STATELESS) return askInSession(INPUT_TOOLS[name], request.params, server, extra, types);
      return INPUT_TOOLS[name](request.params);
    }
    const tool = TOOLS.find((candidate) => candidate.name === name);
    if (!tool) throw new types.McpError(types.ErrorCode.InvalidParams, `Tool ${name} not found`);
    return tool.run(request.params.arguments ?? {}, extra, session);
  });

  register(types.ListResourcesRequestSchema, "resources/list", async () => ({
    resources: RESOURCES.map(({ uri, name, description, mimeType }) => ({ uri, name, description, mimeType })),
  }));
  register(types.ListResourceTemplatesRequestSchema, "resources/templates/list", async () => ({
    resourceTemplates: [{
      uriTemplate: "test://template/{id}/data",
      name: "template-data",
      description: "Data for an id",
      mimeType: "application/json",
    }],
  }));
  register(types.ReadResourceRequestSchema, "resources/read", async (request) => ({
    contents: readResource(request.params.uri),
  }));
  register(types.SubscribeRequestSchema, "resources/subscribe", async (request) => {
    subscriptions.add(request.params.uri);
    return {};
  });
  register(types.UnsubscribeRequestSchema, "resources/unsubscribe", async (request) => {
    subscriptions.delete(request.params.uri);
    return {};
  });

  register(types.ListPromptsRequestSchema, "prompts/list", async () => ({
    prompts: [...PROMPTS, INPUT_PROMPT].map(({ name, description, arguments: args }) => ({
      name,
      description,
      ...(args ? { arguments: args } : {}),
    })),
  }));
  register(withExtraParams(types.GetPromptRequestSchema, types.GetPromptRequestParamsSchema), "prompts/get", async (request, extra) => {
    if (request.params.name === INPUT_PROMPT.name) {
      if (wire === STATELESS) return INPUT_PROMPT.get(request.params);
      return askInSession(INPUT_PROMPT.get, request.params, server, extra, types);
    }
    const prompt = PROMPTS.find((candidate) => candidate.name === request.params.name);
    if (!prompt) throw new types.McpError(types.ErrorCode.InvalidParams, `Prompt ${request.params.name} not found`);
    const args = request.params.arguments ?? {};
    for (const argument of prompt.arguments ?? []) {
      if (argument.required && typeof args[argument.name] !== "string") {
        throw new types.McpError(types.ErrorCode.InvalidParams, `Prompt ${prompt.name} needs the argument ${argument.name}`);
      }
    }
    return { description: prompt.description, messages: prompt.get(args) };
  });
  register(types.CompleteRequestSchema, "completion/complete", async (request) => {
    const typed = String(request.params.argument?.value ?? "");
    const values = COMPLETIONS.filter((value) => value.startsWith(typed));
    return { completion: { values, total: values.length, hasMore: false } };
  });
  return server;
}

// ------------------------------------------------------------ transports

// One server's share of the stdio stream: what it is handed comes from the
// stream's reader, what it sends goes out on the stream. `onResponse` is told
// of each response it sends, `onClosed` of its end.
class StdioLane {
  constructor(stdio, { onResponse, onClosed } = {}) {
    this.stdio = stdio;
    this.onResponse = onResponse;
    this.onClosed = onClosed;
    this.closed = false;
  }
  async start() {}
  async send(message) {
    if (this.closed) return;
    await this.stdio.send(message);
    if (message.method === undefined && message.id !== undefined) this.onResponse?.(message.id);
  }
  async close() {
    if (this.closed) return;
    this.closed = true;
    this.onClosed?.();
    this.onclose?.();
  }
}

// A request of the stateless wire: it names that version in its _meta (or
// is server/discover, which exists on that wire only).
function isStatelessRequest(message) {
  if (typeof message.method !== "string" || message.id === undefined) return false;
  return message.method === "server/discover" || message.params?._meta?.[META_VERSION] === STATELESS;
}

// Over stdio one stream carries both wires. The handshake and the requests
// of its session go to the session's server; a request of the stateless
// wire is served as on HTTP outside a session, by a server of its own for
// that request alone, which ends once it has answered. A cancellation goes
// to the server of the request it names.
async function serveStdio() {
  const stdio = new StdioServerTransport();
  const session = new StdioLane(stdio);
  const server = newServer();
  await server.connect(session);
  const running = new Map(); // request id -> the lane of its own server
  const serveAlone = async (request) => {
    if (request.method === "server/discover") {
      await stdio.send({ jsonrpc: "2.0", id: request.id, result: discovery() });
      return;
    }
    const alone = newServer(STATELESS);
    const lane = new StdioLane(stdio, {
      onResponse: (id) => {
        if (id === request.id) alone.close().catch(() => {});
      },
      onClosed: () => {
        if (running.get(request.id) === lane) running.delete(request.id);
      },
    });
    running.set(request.id, lane);
    await alone.connect(lane);
    lane.onmessage?.(request);
  };
  const subscriptions = new Map(); // listen request id -> its close
  stdio.onmessage = (message) => {
    if (isStatelessRequest(message) && message.method === "subscriptions/listen") {
      subscriptions.set(message.id, listeners.listen(message, (sent) => stdio.send(sent).catch(() => {})));
      return;
    }
    if (message.method === "notifications/cancelled" && subscriptions.has(message.params?.requestId)) {
      subscriptions.get(message.params.requestId)();
      subscriptions.delete(message.params.requestId);
      return;
    }
    if (isStatelessRequest(message)) {
      serveAlone(message).catch((error) => process.stderr.write(`fixture_server: ${error?.stack ?? error}\n`));
      return;
    }
    const named = message.method === "notifications/cancelled" ? running.get(message.params?.requestId) : undefined;
    (named ?? session).onmessage?.(message);
  };
  stdio.onerror = (error) => session.onerror?.(error);
  await stdio.start();
  process.stdin.on("end", () => {
    for (const close of subscriptions.values()) close();
    for (const lane of running.values()) lane.close().catch(() => {});
    server.close().finally(() => process.exit(0));
  });
}

// The events of one session's streams, so that a reconnecting client can
// replay what it missed.
class SessionEvents {
  constructor() {
    this.events = [];
  }
  async storeEvent(streamId, message) {
    const eventId = `${streamId}_${this.events.length}`;
    this.events.push({ eventId, streamId, message });
    return eventId;
  }
  async getStreamIdForEventId(eventId) {
    return this.events.find((event) => event.eventId === eventId)?.streamId;
  }
  async replayEventsAfter(lastEventId, { send }) {
    const at = this.events.findIndex((event) => event.eventId === lastEventId);
    if (at < 0) throw new Error(`unknown event id ${lastEventId}`);
    const { streamId } = this.events[at];
    for (const event of this.events.slice(at + 1)) {
      if (event.streamId === streamId) await send(event.eventId, event.message);
    }
    return streamId;
  }
}

function refuse(res, status, message) {
  res.writeHead(status, { "content-type": "application/json" });
  res.end(JSON.stringify({ jsonrpc: "2.0", error: { code: -32000, message }, id: null }));
}

async function readBody(req) {
  const chunks = [];
  for await (const chunk of req) chunks.push(chunk);
  const raw = Buffer.concat(chunks).toString("utf8");
  return raw ? JSON.parse(raw) : undefined;
}

async function serveHttp(port) {
  const sessions = new Map();
  const httpServer = http.createServer(async (req, res) => {
    try {
      const url = new URL(req.url ?? "/", "http://127.0.0.1");
      if (url.pathname !== "/mcp") return refuse(res, 404, "Not found");
      if (!isLocalRequest(req)) {
        return refuse(res, 403, "Forbidden: the Host or Origin is not this machine");
      }
      let body;
      if (req.method === "POST") {
        try {
          body = await readBody(req);
        } catch {
          res.writeHead(400, { "content-type": "application/json" });
          return res.end(JSON.stringify({ jsonrpc: "2.0", error: { code: -32700, message: "Parse error" }, id: null }));
        }
        const mismatch = headerMismatch(req, body, TOOLS, req.headers["mcp-protocol-version"] === STATELESS);
        if (mismatch) {
          res.writeHead(400, { "content-type": "application/json" });
          return res.end(JSON.stringify({ jsonrpc: "2.0", error: { code: -32020, message: mismatch }, id: body?.id ?? null }));
        }
      }
      const id = req.headers["mcp-session-id"];
      if (id !== undefined) {
        const transport = sessions.get(id);
        if (!transport) return refuse(res, 404, "Session not found");
        return await transport.handleRequest(req, res, body);
      }
      if (req.method === "POST" && body?.method === "server/discover") {
        res.writeHead(200, { "content-type": "application/json" });
        return res.end(JSON.stringify({ jsonrpc: "2.0", id: body.id ?? null, result: discovery() }));
      }
      if (req.method === "POST" && body?.method === "subscriptions/listen" && isStatelessRequest(body)) {
        res.writeHead(200, { "content-type": "text/event-stream", "cache-control": "no-cache" });
        const close = listeners.listen(body, (sent) => res.write(`event: message\ndata: ${JSON.stringify(sent)}\n\n`));
        res.on("close", close);
        return;
      }
      if (req.method === "POST" && body !== undefined && !types.isInitializeRequest(body)) {
        // A request without a session (the stateless wire of 2026-07-28, or a
        // client that never initializes): served by a server of its own.
        // The SDK's transport knows the dated versions only: a request of the
        // stateless wire is handed to it under the newest of those.
        const wire = req.headers["mcp-protocol-version"];
        if (!types.SUPPORTED_PROTOCOL_VERSIONS.includes(wire ?? types.LATEST_PROTOCOL_VERSION)) {
          req.headers["mcp-protocol-version"] = types.LATEST_PROTOCOL_VERSION;
          for (let at = 0; at < req.rawHeaders.length; at += 2) {
            if (req.rawHeaders[at].toLowerCase() === "mcp-protocol-version") {
              req.rawHeaders[at + 1] = types.LATEST_PROTOCOL_VERSION;
            }
          }
        }
        const once = new StreamableHTTPServerTransport({ sessionIdGenerator: undefined });
        const server = newServer(wire);
        res.on("close", () => {
          once.close().catch(() => {});
          server.close().catch(() => {});
        });
        await server.connect(once);
        return await once.handleRequest(req, res, body);
      }
      if (req.method !== "POST") return refuse(res, 400, "Bad Request: no valid session ID");
      const transport = new StreamableHTTPServerTransport({
        sessionIdGenerator: () => randomUUID(),
        eventStore: new SessionEvents(),
        retryInterval: 500,
        onsessioninitialized: (sessionId) => sessions.set(sessionId, transport),
      });
      transport.onclose = () => {
        if (transport.sessionId) sessions.delete(transport.sessionId);
      };
      await newServer().connect(transport);
      await transport.handleRequest(req, res, body);
    } catch (error) {
      process.stderr.write(`fixture_server: ${error?.stack ?? error}\n`);
      if (!res.headersSent) refuse(res, 500, "Internal error");
      else res.end();
    }
  });
  const stop = () => {
    for (const transport of sessions.values()) transport.close().catch(() => {});
    httpServer.close(() => process.exit(0));
    httpServer.closeAllConnections();
  };
  process.on("SIGTERM", stop);
  process.on("SIGINT", stop);
  httpServer.listen(port, "127.0.0.1", () => {
    process.stderr.write(`fixture_server: listening on http://127.0.0.1:${httpServer.address().port}/mcp\n`);
  });
}

const args = process.argv.slice(2);
const at = args.indexOf("--port");
if (at >= 0) {
  const port = Number(args[at + 1]);
  if (!Number.isInteger(port) || port < 0 || port > 65535) {
    process.stderr.write("fixture_server: --port takes a port number from 0 to 65535\n");
    process.exit(2);
  }
  await serveHttp(port);
} else if (args.length > 0) {
  process.stderr.write("usage: node fixture_server.mjs [--port N]\n");
  process.exit(2);
} else {
  await serveStdio();
}
