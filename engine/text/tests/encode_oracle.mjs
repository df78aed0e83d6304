// Encodes texts with the Hugging Face tokenizers package: argv[2] is a tokenizer.json, stdin
// holds one JSON string per line; stdout one JSON array of ids per line (no added special
// tokens of the post-processor).
import { createRequire } from 'node:module';
import fs from 'node:fs';
import path from 'node:path';

const require = createRequire(path.join(process.env.VORN_NPM_DIR, 'noop.js'));
const { Tokenizer } = require('tokenizers');
const tok = Tokenizer.fromFile(process.argv[2]);
const texts = fs.readFileSync(0, 'utf8').split('\n').filter((l) => l.length).map((l) => JSON.parse(l));
const out = [];
for (let i = 0; i < texts.length; i += 500) {
  const batch = await tok.encodeBatch(texts.slice(i, i + 500), { addSpecialTokens: false });
  for (const e of batch) out.push(JSON.stringify(Array.from(e.getIds())));
}
process.stdout.write(out.join('\n') + (out.length ? '\n' : ''));
