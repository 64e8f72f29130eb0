// The fixture's tools and prompt of the stateless wire (2026-07-28) that ask
// the client for input first: they answer with an "input_required" result
// naming the requests the client is to make (elicitation, sampling, roots),
// and the client calls again with their answers in `inputResponses` and the
// `requestState` it was given, which carries what earlier rounds learned.
// The state is signed with a key of this process, so that a changed one is
// refused. In a session of the handshake the same tools ask as a server of
// that era does (`askInSession`): each input request goes to the client as a
// request of the server's own, and the answers come back in as a retry of
// the stateless wire would bring them.
//
//   const { tools, prompt } = inputRequests(types);   // types: the SDK's types.js
//   tools[name](request.params) -> a result;  prompt.get(request.params)
//   await askInSession(tools[name], request.params, server, extra, types)
import { createHmac, randomBytes, timingSafeEqual } from "node:crypto";

const text = (value) => ({ content: [{ type: "text", text: value }] });

export function inputRequests(types) {
  const STATE_KEY = randomBytes(32);

  function signState(value) {
    const body = Buffer.from(JSON.stringify(value)).toString("base64url");
    return `${body}.${createHmac("sha256", STATE_KEY).update(body).digest("base64url")}`;
  }

  function readState(text) {
    if (text === undefined) return undefined;
    const [body, mac, ...rest] = String(text).split(".");
    const expected = createHmac("sha256", STATE_KEY).update(body ?? "").digest("base64url");
    if (rest.length || !mac || mac.length !== expected.length ||
        !timingSafeEqual(Buffer.from(mac), Buffer.from(expected))) {
      throw new types.McpError(types.ErrorCode.InvalidParams, "requestState failed its integrity check");
    }
    return JSON.parse(Buffer.from(body, "base64url").toString("utf8"));
  }

  const ask = {
    name: (message = "What is your name?", key = "name") => ({
      method: "elicitation/create",
      params: {
        message,
        requestedSchema: { type: "object", properties: { [key]: { type: "string" } }, required: [key] },
      },
    }),
    sample: (text, maxTokens = 100) => ({
      method: "sampling/createMessage",
      params: { messages: [{ role: "user", content: { type: "text", text } }], maxTokens },
    }),
    roots: () => ({ method: "roots/list", params: {} }),
  };

  function inputRequired(inputRequests, state) {
    return { resultType: "input_required", inputRequests, ...(state ? { requestState: signState(state) } : {}) };
  }

  // The answers of the named requests, when every one of them came back in a
  // usable shape; undefined otherwise (the requests are then asked again).
  function answered(params, keys) {
    const responses = params.inputResponses;
    if (!responses || typeof responses !== "object" || Array.isArray(responses)) return undefined;
    const found = {};
    for (const key of keys) {
      const answer = responses[key];
      if (!answer || typeof answer !== "object" || Array.isArray(answer)) return undefined;
      found[key] = answer;
    }
    return found;
  }

  const elicited = (answer, key) => String(answer?.content?.[key] ?? "");
  const sampled = (answer) => (answer?.content?.type === "text" ? answer.content.text : JSON.stringify(answer?.content ?? null));
  const rooted = (answer) => (Array.isArray(answer?.roots) ? answer.roots.map((root) => root.uri).join(", ") : "");

  // Keys of their own: a question left unanswered in a session (as the
  // streaming check leaves its own) keeps its key in flight there.
  const greet = (key) => (params) => {
    const got = answered(params, [key]);
    return got ? text(`Hello, ${elicited(got[key], "name")}!`) : inputRequired({ [key]: ask.name() });
  };

  const INPUT_TOOLS = {
    test_input_required_result_elicitation: greet("user_name"),
    test_streaming_elicitation: greet("streamed_name"),
    // Needs sampling: a client that did not declare it gets -32021.
    test_missing_capability: (params) => {
      if (!params._meta?.[CAPABILITIES]?.sampling) {
        throw new types.McpError(-32021, "Missing required client capability: sampling",
                                 { requiredCapabilities: { sampling: {} } });
      }
      const got = answered(params, ["question"]);
      return got ? text(`The model answered: ${sampled(got.question)}`) : inputRequired({ question: ask.sample("Say hello") });
    },
    test_input_required_result_sampling: (params) => {
      const got = answered(params, ["capital_question"]);
      return got
        ? text(`The model answered: ${sampled(got.capital_question)}`)
        : inputRequired({ capital_question: ask.sample("What is the capital of France?") });
    },
    test_input_required_result_list_roots: (params) => {
      const got = answered(params, ["client_roots"]);
      return got ? text(`The client's roots: ${rooted(got.client_roots)}`) : inputRequired({ client_roots: ask.roots() });
    },
    test_input_required_result_request_state: (params) => {
      const state = readState(params.requestState);
      const got = answered(params, ["confirm"]);
      if (got && state?.tool === "request_state") {
        return text(`state-ok: confirmed=${JSON.stringify(got.confirm.content?.ok ?? null)}`);
      }
      return inputRequired({
        confirm: {
          method: "elicitation/create",
          params: {
            message: "Please confirm",
            requestedSchema: { type: "object", properties: { ok: { type: "boolean" } }, required: ["ok"] },
          },
        },
      }, { tool: "request_state" });
    },
    test_input_required_result_multiple_inputs: (params) => {
      const state = readState(params.requestState);
      const got = answered(params, ["user_name", "greeting", "client_roots"]);
      if (got && state?.tool === "multiple_inputs") {
        return text(`name=${elicited(got.user_name, "name")}; greeting=${sampled(got.greeting)}; ` +
                    `roots=${rooted(got.client_roots)}`);
      }
      return inputRequired({
        user_name: ask.name(),
        greeting: ask.sample("Generate a greeting", 50),
        client_roots: ask.roots(),
      }, { tool: "multiple_inputs" });
    },
    test_input_required_result_multi_round: (params) => {
      const state = readState(params.requestState);
      if (state?.tool === "multi_round" && state.round === 2) {
        const got = answered(params, ["step2"]);
        if (got) return text(`${state.name}'s favorite color is ${elicited(got.step2, "color")}`);
        return inputRequired({ step2: ask.name("Step 2: What is your favorite color?", "color") }, state);
      }
      const got = state?.tool === "multi_round" ? answered(params, ["step1"]) : undefined;
      if (got) {
        return inputRequired({ step2: ask.name("Step 2: What is your favorite color?", "color") },
                             { tool: "multi_round", round: 2, name: elicited(got.step1, "name") });
      }
      return inputRequired({ step1: ask.name("Step 1: What is your name?") }, { tool: "multi_round", round: 1 });
    },
    test_input_required_result_tampered_state: (params) => {
      const state = readState(params.requestState);
      const got = answered(params, ["user_name"]);
      if (got && state?.tool === "tampered_state") return text(`Hello, ${elicited(got.user_name, "name")}!`);
      return inputRequired({ user_name: ask.name() }, { tool: "tampered_state", issued: Date.now() });
    },
    test_input_required_result_capabilities: (params) => {
      const declared = params._meta?.["io.modelcontextprotocol/clientCapabilities"] ?? {};
      const wanted = {};
      if (declared.elicitation) wanted.user_name = ask.name();
      if (declared.sampling) wanted.capital_question = ask.sample("What is the capital of France?");
      if (declared.roots) wanted.client_roots = ask.roots();
      const keys = Object.keys(wanted);
      if (keys.length === 0) return text("The client declared no capability to ask it with");
      return answered(params, keys) ? text(`Answered: ${keys.join(", ")}`) : inputRequired(wanted);
    },
  };

  const INPUT_PROMPT = {
    name: "test_input_required_result_prompt",
    description: "A prompt that asks the client for its context first",
    get: (params) => {
      const got = answered(params, ["user_context"]);
      if (!got) return inputRequired({ user_context: ask.name("What context should the prompt use?", "context") });
      return {
        description: "A prompt built from the client's context",
        messages: [{ role: "user", content: { type: "text", text: `Context: ${elicited(got.user_context, "context")}` } }],
      };
    },
  };

  return { tools: INPUT_TOOLS, prompt: INPUT_PROMPT };
}

const CAPABILITIES = "io.modelcontextprotocol/clientCapabilities";
const CAPABILITY_OF = { "elicitation/create": "elicitation", "sampling/createMessage": "sampling", "roots/list": "roots" };
const MAX_ROUNDS = 8;
const keyed = new WeakMap(); // server -> its keyed requests

// A session's requests of the client are sent under the key their stateless
// form gives them as their id (a key already in flight keeps the SDK's own),
// so that whoever turns them back into input requests can keep the names.
function keyedRequests(server) {
  let found = keyed.get(server);
  if (found) return found;
  const transport = server.transport;
  const keys = new WeakMap(); // the params of a request -> its key
  const inFlight = new Map(); // key -> the SDK's id
  const send = transport.send.bind(transport);
  transport.send = (message, options) => {
    const key = message.method !== undefined && message.params ? keys.get(message.params) : undefined;
    if (key !== undefined && !inFlight.has(key)) {
      inFlight.set(key, message.id);
      message = { ...message, id: key };
    }
    return send(message, options);
  };
  const deliver = transport.onmessage;
  transport.onmessage = (message, extra) => {
    if (message.method === undefined && inFlight.has(message.id)) {
      const id = inFlight.get(message.id);
      inFlight.delete(message.id);
      message = { ...message, id };
    }
    deliver?.(message, extra);
  };
  found = (key, request) => {
    const params = { ...(request.params ?? {}) };
    keys.set(params, key);
    return { method: request.method, params };
  };
  keyed.set(server, found);
  return found;
}

// Runs one of the tools (or the prompt's get) in a session: its input
// requests are asked side by side; one the client refuses is not asked again
// (its capability is taken as not declared), and one refused again ends the
// call with the client's error.
export async function askInSession(run, params, server, extra, types) {
  const declared = { ...(server.getClientCapabilities() ?? {}) };
  const key = keyedRequests(server);
  const schemas = {
    "elicitation/create": types.ElicitResultSchema,
    "sampling/createMessage": types.CreateMessageResultSchema,
    "roots/list": types.ListRootsResultSchema,
  };
  const refused = new Map();
  let current = params;
  for (let round = 0; round < MAX_ROUNDS; round++) {
    current = { ...current, _meta: { ...(current._meta ?? {}), [CAPABILITIES]: declared } };
    const result = await run(current);
    if (result?.resultType !== "input_required") return result;
    const asked = Object.entries(result.inputRequests ?? {});
    for (const [, request] of asked) {
      if (refused.has(request.method)) throw refused.get(request.method);
    }
    const answers = await Promise.all(asked.map(([name, request]) =>
      extra.sendRequest(key(name, request), schemas[request.method] ?? types.ResultSchema).then(
        (answer) => [name, answer],
        (error) => {
          refused.set(request.method, error);
          delete declared[CAPABILITY_OF[request.method]];
          return undefined;
        })));
    const inputResponses = Object.fromEntries(answers.filter((answer) => answer !== undefined));
    current = { ...current, inputResponses };
    if (result.requestState !== undefined) current.requestState = result.requestState;
    else delete current.requestState;
  }
  throw new types.McpError(types.ErrorCode.InternalError, `still asking after ${MAX_ROUNDS} rounds`);
}
