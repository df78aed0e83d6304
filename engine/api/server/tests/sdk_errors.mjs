// The error classes the official OpenAI and Anthropic SDKs raise for each refusal of a running
// serve (key "k1"; its scripted worker answers "fail" with a worker error before any text and
// "die" by exiting). Prints {case: {status, name, type, param, code, message}}.
//   node sdk_errors.mjs PORT
import { createRequire } from 'node:module';
import path from 'node:path';

const port = process.argv[2];
const npmDir = process.env.VORN_NPM_DIR ||
  path.resolve(path.dirname(new URL(import.meta.url).pathname), '../../../../build/npm/node_modules');
const require = createRequire(path.join(npmDir, 'noop.js'));
const Anthropic = require('@anthropic-ai/sdk').default ?? require('@anthropic-ai/sdk');
const OpenAI = require('openai').default ?? require('openai');

const openaiWith = (key) => new OpenAI({ baseURL: `http://127.0.0.1:${port}/v1`, apiKey: key, maxRetries: 0 });
const anthropicWith = (key) => new Anthropic({ baseURL: `http://127.0.0.1:${port}`, apiKey: key, maxRetries: 0 });
const openai = openaiWith('k1');
const anthropic = anthropicWith('k1');
const user = (text) => [{ role: 'user', content: text }];
const message = (text, maxTokens = 5) => ({ model: 'vorn', max_tokens: maxTokens, messages: user(text) });
const caught = async (run, anthropicError) => {
  try {
    await run();
    return null;
  } catch (e) {
    const inner = anthropicError ? e.error?.error : e.error;
    return { status: e.status ?? null, name: e.constructor.name, type: inner?.type ?? null,
             param: anthropicError ? null : e.param ?? null, code: anthropicError ? null : e.code ?? null,
             message: inner?.message ?? e.message };
  }
};

const out = {};
out.openaiParam = await caught(() => openai.chat.completions.create({
  model: 'vorn', messages: user('hello'), max_tokens: 1, min_tokens: 2 }));
out.openaiCompletionParam = await caught(() => openai.completions.create({ model: 'vorn', prompt: 'hi', n: 0 }));
out.openaiKey = await caught(() => openaiWith('nope').chat.completions.create({
  model: 'vorn', messages: user('hello') }));
out.openaiMissing = await caught(() => openai.responses.retrieve('resp_nothing'));
out.openaiWorker = await caught(() => openai.chat.completions.create({ model: 'vorn', messages: user('fail') }));
out.anthropicParam = await caught(() => anthropic.messages.create(message('hello', 0)), true);
out.anthropicKey = await caught(() => anthropicWith('nope').messages.create(message('hello')), true);
out.anthropicMissing = await caught(() => anthropic.get('/v1/nothing'), true);
out.anthropicWorker = await caught(() => anthropic.messages.create(message('fail')), true);
// The worker exits while answering; until it is back every request is refused.
out.openaiExited = await caught(() => openai.chat.completions.create({ model: 'vorn', messages: user('die') }));
out.anthropicRefused = await caught(() => anthropic.messages.create(message('hello')), true);
out.openaiRefused = await caught(() => openai.responses.create({ model: 'vorn', input: 'hello' }));
process.stdout.write(JSON.stringify(out) + '\n');
