// The SDKs' own stream accumulators against a running serve: for each scripted answer the
// streamed request, folded by the SDK's helper, must give what the non-streamed request gives.
// Prints one JSON object {case: {streamed, whole}}; the harness compares the two.
//   node stream_helpers_sdk.mjs PORT
import { createRequire } from 'node:module';
import path from 'node:path';

const port = process.argv[2];
const npmDir = process.env.VORN_NPM_DIR ||
  path.resolve(path.dirname(new URL(import.meta.url).pathname), '../../../../build/npm/node_modules');
const require = createRequire(path.join(npmDir, 'noop.js'));
const Anthropic = require('@anthropic-ai/sdk').default ?? require('@anthropic-ai/sdk');
const OpenAI = require('openai').default ?? require('openai');

const openai = new OpenAI({ baseURL: `http://127.0.0.1:${port}/v1`, apiKey: 'k1', maxRetries: 0 });
const anthropic = new Anthropic({ baseURL: `http://127.0.0.1:${port}`, apiKey: 'k1', maxRetries: 0 });
const user = (text) => [{ role: 'user', content: text }];
const tools = [{ type: 'function', function: { name: 'get_weather', parameters: {
  type: 'object', properties: { city: { type: 'string' } } } } }];

// Ids, times and signatures differ between two requests by design. The chat stream helper
// knows nothing of `reasoning_content` (it keeps the last piece), so the chat view leaves it
// out; the Responses helper adds `parsed` and `parsed_arguments`, which the view drops.
const chatView = (c) => ({ object: c.object, model: c.model, usage: c.usage ?? null,
  choices: c.choices.map((x) => ({ index: x.index, finish_reason: x.finish_reason, logprobs: x.logprobs ?? null,
    message: { role: x.message.role, content: x.message.content ?? null,
      tool_calls: (x.message.tool_calls ?? []).map((t) => ({ type: t.type, function: t.function })) } })) });
const messageView = (m) => ({ role: m.role, model: m.model, stop_reason: m.stop_reason, stop_sequence: m.stop_sequence,
  usage: m.usage, content: m.content.map((b) => ({ ...b, id: undefined, signature: b.signature === undefined ? undefined : typeof b.signature })) });
const responseView = (r) => ({ status: r.status, model: r.model, usage: r.usage, output_text: r.output_text,
  incomplete_details: r.incomplete_details ?? null,
  output: r.output.map((o) => ({ ...o, id: undefined, call_id: undefined, parsed_arguments: undefined,
    content: o.content?.map((c) => ({ ...c, parsed: undefined })) })) });

const out = {};
for (const [name, text, extra] of [
  ['chatTools', 'weather', { n: 2, tools, parallel_tool_calls: true }],
  ['chatReasoningLogprobs', 'think', { n: 2, logprobs: true, top_logprobs: 1 }],
  ['chatLength', 'long', { max_tokens: 2 }],
]) {
  const body = { model: 'vorn', messages: user(text), stream_options: undefined, ...extra };
  const whole = await openai.chat.completions.create(body);
  const stream = openai.beta?.chat?.completions?.stream
    ? openai.beta.chat.completions.stream({ ...body, stream_options: { include_usage: true } })
    : openai.chat.completions.stream({ ...body, stream_options: { include_usage: true } });
  const streamed = await stream.finalChatCompletion();
  out[name] = { whole: chatView(whole), streamed: chatView(streamed),
                reasoning: whole.choices.map((x) => x.message.reasoning_content ?? null) };
}
for (const [name, text, extra] of [
  ['messageThinkingTools', 'weather', { thinking: { type: 'enabled', budget_tokens: 1024 } }],
  ['messageThinkTextThink', 'think', {}],
  ['messageStop', 'hello', { stop_sequences: ['wor'] }],
  ['messageLength', 'long', { max_tokens: 2 }],
]) {
  const body = { model: 'vorn', max_tokens: 2000, messages: user(text),
    tools: [{ name: 'get_weather', input_schema: { type: 'object', properties: { city: { type: 'string' } } } }], ...extra };
  const whole = await anthropic.messages.create(body);
  const streamed = await anthropic.messages.stream(body).finalMessage();
  out[name] = { whole: messageView(whole), streamed: messageView(streamed) };
}
for (const [name, text, extra] of [
  ['responseTools', 'weather', { tools: [{ type: 'function', name: 'get_weather', parameters: {
    type: 'object', properties: { city: { type: 'string' } } } }] }],
  ['responseReasoning', 'think', {}],
  ['responseIncomplete', 'long', { max_output_tokens: 2 }],
]) {
  const body = { model: 'vorn', input: text, ...extra };
  const whole = await openai.responses.create(body);
  const stream = openai.responses.stream(body);
  let completed = null;
  stream.on('event', (e) => { if (e.type === 'response.completed' || e.type === 'response.incomplete') completed = e.response; });
  const streamed = await stream.finalResponse();
  out[name] = { whole: responseView(whole), streamed: responseView(streamed),
                event: completed ? responseView(completed) : null };
}
process.stdout.write(JSON.stringify(out) + '\n');
