// The official OpenAI and Anthropic SDKs against a running serve whose scripted worker
// answers "hello" with "Hello world", "ctx" with a context error, "late" with text then a
// failure. Prints one JSON object of what the clients saw; the harness checks it.
//   node generation_sdk.mjs PORT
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
const failure = async (run) => {
  try {
    await run();
    return null;
  } catch (e) {
    return { status: e.status ?? null, message: e.message, type: e.error?.type ?? e.type ?? null,
             code: e.code ?? null, name: e.constructor.name };
  }
};

const out = {};
const chat = await openai.chat.completions.create({ model: 'vorn', messages: user('hello') });
out.chat = { content: chat.choices[0].message.content, finish: chat.choices[0].finish_reason, usage: chat.usage };

let streamed = '';
let finish = null;
for await (const chunk of await openai.chat.completions.create({ model: 'vorn', messages: user('hello'), stream: true })) {
  for (const choice of chunk.choices) {
    streamed += choice.delta?.content ?? '';
    finish = choice.finish_reason ?? finish;
  }
}
out.chatStream = { content: streamed, finish };

const completion = await openai.completions.create({ model: 'vorn', prompt: 'Say hi', max_tokens: 5 });
out.completion = { text: completion.choices[0].text, finish: completion.choices[0].finish_reason };
let completionText = '';
for await (const chunk of await openai.completions.create({ model: 'vorn', prompt: 'Say hi', stream: true })) {
  completionText += chunk.choices[0]?.text ?? '';
}
out.completionStream = completionText;

const response = await openai.responses.create({ model: 'vorn', input: 'hello' });
out.response = { text: response.output_text, status: response.status };
const stream = openai.responses.stream({ model: 'vorn', input: 'hello' });
const final = await stream.finalResponse();
out.responseStream = { text: final.output_text, status: final.status };
const again = await openai.responses.retrieve(response.id);
out.retrieved = again.id === response.id && again.output_text === response.output_text;
const followUp = await openai.responses.create({ model: 'vorn', input: 'hello', previous_response_id: response.id });
out.followUp = followUp.output_text;
out.deleted = (await openai.responses.delete(response.id)) ?? 'none';
out.retrieveDeleted = await failure(() => openai.responses.retrieve(response.id));

const message = await anthropic.messages.create({ model: 'vorn', max_tokens: 20, messages: user('hello') });
out.message = { text: message.content.map((b) => b.text ?? '').join(''), stop: message.stop_reason, usage: message.usage };
const messageStream = anthropic.messages.stream({ model: 'vorn', max_tokens: 20, messages: user('hello') });
const finalMessage = await messageStream.finalMessage();
out.messageStream = { text: finalMessage.content.map((b) => b.text ?? '').join(''), stop: finalMessage.stop_reason };
out.countTokens = await anthropic.messages.countTokens({ model: 'vorn', messages: user('hello') });

out.chatContextError = await failure(() => openai.chat.completions.create({ model: 'vorn', messages: user('ctx'), stream: true }));
out.chatLateError = await failure(async () => {
  for await (const _ of await openai.chat.completions.create({ model: 'vorn', messages: user('late'), stream: true })) { /* read */ }
});
out.messagesContextError = await failure(() => anthropic.messages.create({ model: 'vorn', max_tokens: 20, messages: user('ctx') }));
out.messagesLateError = await failure(() => anthropic.messages.stream({ model: 'vorn', max_tokens: 20, messages: user('late') }).finalMessage());
out.responsesLateError = await failure(() => openai.responses.stream({ model: 'vorn', input: 'late' }).finalResponse());
out.unknownResponse = await failure(() => openai.responses.retrieve('resp_nothing'));
process.stdout.write(JSON.stringify(out) + '\n');
