// The reference side of text_tokenizer_bench: load time and encode time of the
// `tokenizers` package for one tokenizer.json and one prompt file.
//   node bench.mjs TOKENIZER_JSON PROMPT_FILE ROUNDS
// Prints one JSON line: {"load_s": [...], "encode_s": [...], "tokens": n}.
import { createRequire } from 'node:module';
import fs from 'node:fs';
import path from 'node:path';

const [file, promptFile, roundsText] = process.argv.slice(2);
const npmDir = process.env.VORN_NPM_DIR ||
  path.resolve(path.dirname(new URL(import.meta.url).pathname), '../../../../build/npm/node_modules');
const { Tokenizer } = createRequire(path.join(npmDir, 'noop.js'))('tokenizers');
const prompt = fs.readFileSync(promptFile, 'utf8');
const rounds = Number(roundsText);
const now = () => Number(process.hrtime.bigint()) / 1e9;

const load = [];
let tok;
for (let i = 0; i < 3; i++) {
  const t0 = now();
  tok = Tokenizer.fromFile(file);
  load.push(now() - t0);
}
const encode = [];
let ids = [];
for (let i = 0; i < rounds; i++) {
  const t0 = now();
  const e = await tok.encode(prompt, null, { addSpecialTokens: false });
  ids = e.getIds();
  encode.push(now() - t0);
}
console.log(JSON.stringify({ load_s: load, encode_s: encode, tokens: ids.length, ids }));
