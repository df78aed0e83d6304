// The official SDKs read the Messages and Responses streams of the probe offline (a fetch
// stand-in answers every request) and must rebuild the same answer as the non-streamed body:
// the Anthropic MessageStream accumulates the block events and parses each input_json_delta,
// the OpenAI ResponseStream accumulates the numbered events.
//   node dialect_sdk_oracle.mjs PROBE
import { createRequire } from 'node:module';
import { spawnSync } from 'node:child_process';
import path from 'node:path';
import assert from 'node:assert/strict';

const probe = process.argv[2];
const npmDir = process.env.VORN_NPM_DIR ||
  path.resolve(path.dirname(new URL(import.meta.url).pathname), '../../../../build/npm/node_modules');
const require = createRequire(path.join(npmDir, 'noop.js'));
const Anthropic = require('@anthropic-ai/sdk').default ?? require('@anthropic-ai/sdk');
const OpenAI = require('openai').default ?? require('openai');

// A fetch that answers a streamed request with `stream` and any other with `body`.
const answering = (stream, body) => async (_url, init) => {
  const streamed = JSON.parse(init.body).stream === true;
  return new Response(streamed ? stream : JSON.stringify(body), {
    status: 200,
    headers: { 'content-type': streamed ? 'text/event-stream' : 'application/json' },
  });
};

// Signatures are fresh in each answer; parsed_output is the SDK's own addition.
const withoutSignatures = ({ parsed_output, ...message }) => ({
  ...message,
  content: message.content.map(({ signature, parsed_output: parsed, ...rest }) => rest),
});

// The data objects of an SSE text, checking that each event name repeats the type.
const events = (text) => text.split('\n\n').filter((block) => block.length > 0).map((block) => {
  const [eventLine, dataLine] = block.split('\n');
  const data = JSON.parse(dataLine.slice('data: '.length));
  assert.equal(eventLine, `event: ${data.type}`);
  return data;
});

for (const script of ['tools', 'stop', 'length']) {
  const run = spawnSync(probe, [script], { encoding: 'utf8' });
  assert.equal(run.status, 0, run.stderr);
  const out = JSON.parse(run.stdout);

  const anthropic = new Anthropic({
    apiKey: 'k', baseURL: 'http://127.0.0.1:9', maxRetries: 0,
    fetch: answering(out.messages_stream, out.messages_answer),
  });
  const request = { model: 'vorn-test', max_tokens: 64, messages: [{ role: 'user', content: 'Hi' }] };
  const created = await anthropic.messages.create(request);
  const final = await anthropic.messages.stream(request).finalMessage();
  assert.deepEqual(JSON.parse(JSON.stringify(withoutSignatures(final))),
    JSON.parse(JSON.stringify(withoutSignatures(created))), `messages ${script}`);
  for (const block of final.content.filter((b) => b.type === 'thinking')) assert.ok(block.signature.length > 0);

  const openai = new OpenAI({
    apiKey: 'k', baseURL: 'http://127.0.0.1:9/v1', maxRetries: 0,
    fetch: answering(out.responses_stream, out.responses_answer),
  });
  const plain = await openai.responses.create({ model: 'vorn-test', input: 'Hi' });
  const stream = openai.responses.stream({ model: 'vorn-test', input: 'Hi' });
  const accumulated = await stream.finalResponse();
  const sent = events(out.responses_stream);
  sent.forEach((event, i) => assert.equal(event.sequence_number, i, `sequence ${script}`));
  const last = sent[sent.length - 1];
  // Members the SDK's parse helpers add to what it read.
  const added = new Set(['output_text', 'output_parsed', 'parsed', 'parsed_arguments']);
  const strip = (value) => JSON.parse(JSON.stringify(value, (key, v) => (added.has(key) ? undefined : v)));
  assert.deepEqual(strip(accumulated), last.response, `responses stream ${script}`);
  assert.deepEqual(strip(plain), last.response, `responses answer ${script}`);

  // A failure after the stream opened reaches the caller as an error with its message.
  const failing = new Anthropic({
    apiKey: 'k', baseURL: 'http://127.0.0.1:9', maxRetries: 0,
    fetch: answering(out.messages_failed, null),
  });
  await assert.rejects(failing.messages.stream(request).finalMessage(),
    (error) => error.error?.error?.type === 'overloaded_error' && /the worker stopped/.test(error.message),
    `messages failure ${script}`);
  const failingResponses = new OpenAI({
    apiKey: 'k', baseURL: 'http://127.0.0.1:9/v1', maxRetries: 0,
    fetch: answering(out.responses_failed, null),
  });
  await assert.rejects(failingResponses.responses.stream({ model: 'vorn-test', input: 'Hi' }).finalResponse(),
    (error) => /the worker stopped/.test(error.message), `responses failure ${script}`);
  events(out.responses_failed).forEach((event, i) => assert.equal(event.sequence_number, i));
}
console.log('dialect SDK oracle: ok');
