// Deterministic corpus of varied strings for the tokenizer differential test.
// makeCorpus(seed, count, specials, vocabWords) returns `count` strings.

export function rng(seed) {
  let a = seed >>> 0;
  const next = () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
  const int = (n) => Math.floor(next() * n);
  const pick = (xs) => xs[int(xs.length)];
  return { next, int, pick };
}

const words = `the of and to in is you that it he was for on are as with his they I at be this have from or
one had by word but not what all were we when your can said there use an each which she do how their if will
up other about out many then them these so some her would make like him into time has look two more write go
see number no way could people my than first water been call who oil its now find long down day did get come
made may part tokenizer encode decode model vocabulary merge byte level sentence piece Hello World HTTP JSON
naïve café résumé coöperate façade jalapeño Zürich Ångström déjà-vu fiancée über straße`.split(/\s+/);

const cjk = ['你好世界', '今天天气很好', '机器学习', '我们在北京', '中华人民共和国', '漢字', '東京都',
  'ひらがな', 'カタカナ', 'こんにちは', 'ありがとうございます', '日本語のテキスト', '한국어', '안녕하세요',
  '대한민국', '𠀀𠀁𪜀', '繁體中文測試', '「引用」', '、。！？', '（括弧）'];
const scripts = ['Привет мир', 'Ελληνικά γράμματα', 'مرحبا بالعالم', 'שלום עולם', 'नमस्ते दुनिया',
  'สวัสดีชาวโลก', 'ქართული', 'Հայերեն', 'தமிழ்', 'বাংলা ভাষা', 'ᚠᚢᚦᚨᚱᚲ', 'ⲀⲂⲄ', 'ꦗꦮ', 'Ṫḧïṡ ïṡ ẗëṡẗ',
  'İstanbul ısı', 'ΣΟΦΟΣ σοφός ΟΔΟΣ', 'ǅungla ǈ ǋ', 'ß ẞ ŉ ǰ'];
const emoji = ['😀', '👍🏽', '👨‍👩‍👧‍👦', '🏳️‍🌈', '🇯🇵', '🇺🇸🇫🇷', '❤️', '☃', '🤖🧠', '🫠', '⌚', '©️', '#️⃣',
  '🧑🏿‍💻', '👩‍❤️‍💋‍👨', '🐍', '𝄞', '🀄'];
const code = [
  'def f(x):\n    return x * 2\n', 'for (int i = 0; i < n; ++i) {\n\tsum += a[i];\n}',
  '{"key": [1, 2.5e-3, null, true], "nested": {"a": "b"}}', 'SELECT * FROM users WHERE id = 42;',
  '#include <stdio.h>\nint main() { printf("%d\\n", 1); }', '    if x:\n        pass\n\n', 'a && b || !c',
  '<div class="x">&amp;</div>', 'x = y ** 2 // 3 % 4', 'fn main() -> Result<(), Box<dyn Error>> {}',
  "console.log(`template ${value}`);", '$ ls -la | grep "foo" > /dev/null 2>&1', 'http://example.com/a?b=c&d=e#f',
  'user@example.org', 'C:\\Users\\name\\file.txt', '// comment\n/* block */', '@decorator\nclass A(B):'];
const whitespace = [' ', '  ', '   ', '\t', '\t\t', '\n', '\n\n', '\r\n', ' \n ', '\n\t', '    ', '\u00a0', '\u3000',
  '\u2009', '\u200b', '\u2028', '\u0085', ' \t \n', '\n\n\n\n', '        ', '\r', '\f', '\v'];
const invalidish = ['\ufffd', 'Ã©', 'â€™', 'Ã¼ber', '\u0080', '\u009f', '\ufeff', '\ufffe', '\uffff', '\u0000',
  '\u0001\u0002', '\u001b[31m', '\ue000', '\udbff\udfff', '\u00ad', '\u200d', '\u2060', '\u202e', '\u0301', '̸',
  '<0x41>', '<0xFF>', '<unk>', '▁', 'Ġ', 'Ċ', '##ing', '</w>'];
const combining = ['e\u0301', 'a\u0300\u0316', 'n\u0303', 'Z\u0351\u0354\u0359a\u0350\u034al\u0352g\u034co',
  'o\u0308\u0304', '\u0915\u094d\u0937', 'A\u030a', '\u1100\u1161\u11a8', '각', 'i\u0307', 'ﬃ\u0301'];
const nfkc = ['ﬁ', 'ﬂ', 'ＡＢＣ', 'ｆｕｌｌ', '１２３', '²', '³', '½', 'Ⅻ', '①', 'ㄱ', 'Å', 'Ω', 'ｶﾀｶﾅ', '㍿',
  '™', '℃', '…', 'ſ', 'µ', 'ﾊﾟ', '㈱', '⑴', '⒈', 'ǆ', 'Ǆ', 'Ｈｅｌｌｏ', '　', 'ｰ', '﹏', '︵', '𝐀𝐁', '𝔸'];

function number(r) {
  switch (r.int(8)) {
    case 0: return String(r.int(10));
    case 1: return String(r.int(100000));
    case 2: return String(r.int(1e9)) + String(r.int(1e9));
    case 3: return (r.next() * 1000).toFixed(r.int(6));
    case 4: return '-' + r.int(1000) + 'e' + r.int(20);
    case 5: return '１２３４５'.slice(0, 1 + r.int(5));
    case 6: return '٠١٢٣٤٥٦٧٨٩'.slice(0, 1 + r.int(10));
    default: return r.int(10000).toLocaleString('en-US') + '.' + r.int(100);
  }
}

function asciiNoise(r) {
  let s = '';
  const n = 1 + r.int(12);
  for (let i = 0; i < n; i++) s += String.fromCharCode(32 + r.int(95));
  return s;
}

// Blocks whose characters were all assigned by Unicode 14: unassigned and newly assigned
// code points change class between Unicode versions, and the package's regex library is
// built on a newer Unicode than Debian's.
const blocks = [[0x00a0, 0x024f], [0x0370, 0x03ff], [0x0400, 0x04ff], [0x0531, 0x058a], [0x05d0, 0x05ea],
  [0x0600, 0x06ff], [0x0900, 0x097f], [0x0e01, 0x0e5b], [0x10a0, 0x10ff], [0x1100, 0x11ff], [0x1e00, 0x1eff],
  [0x2000, 0x2064], [0x20a0, 0x20c0], [0x2100, 0x214f], [0x2190, 0x22ff], [0x2500, 0x26ff], [0x2700, 0x27bf],
  [0x3000, 0x30ff], [0x3105, 0x312f], [0x4e00, 0x9ffc], [0xac00, 0xd7a3], [0xe000, 0xf8ff], [0xf900, 0xfad9],
  [0xfb00, 0xfb06], [0xff01, 0xffee], [0x10330, 0x1034a], [0x1d400, 0x1d7ff], [0x1f300, 0x1f64f],
  [0x1f680, 0x1f6d2], [0x20000, 0x2a6dd], [0x2f800, 0x2fa1d]];

function randomChars(r) {
  let s = '';
  const n = 1 + r.int(6);
  for (let i = 0; i < n; i++) {
    const [lo, hi] = r.pick(blocks);
    const ch = String.fromCodePoint(lo + r.int(hi - lo + 1));
    if (/\p{Cn}/u.test(ch)) { i--; continue; }
    s += ch;
  }
  return s;
}

export function makeCorpus(seed, count, specials, vocabWords) {
  const r = rng(seed);
  const fragment = () => {
    switch (r.int(16)) {
      case 0: case 1: case 2: {
        let s = r.pick(words);
        const n = r.int(8);
        for (let i = 0; i < n; i++) s += ' ' + r.pick(words);
        return r.int(3) === 0 ? s.toUpperCase() : r.int(2) ? s : s[0].toUpperCase() + s.slice(1) + '.';
      }
      case 3: return r.pick(cjk);
      case 4: return r.pick(emoji) + (r.int(2) ? r.pick(emoji) : '');
      case 5: return r.pick(code);
      case 6: return r.pick(whitespace).repeat(1 + r.int(3));
      case 7: return number(r);
      case 8: return specials.length ? r.pick(specials) : r.pick(words);
      case 9: return r.pick(scripts);
      case 10: return r.pick(invalidish);
      case 11: return r.pick(combining);
      case 12: return r.pick(nfkc);
      case 13: return asciiNoise(r);
      case 14: return randomChars(r);
      default: return vocabWords.length ? r.pick(vocabWords) + r.pick(vocabWords) : r.pick(words);
    }
  };
  const seps = ['', ' ', ' ', ' ', '\n', '  ', '\t', ', ', '. ', '\n\n', ' \n'];
  const out = ['', ' ', '  ', '\n', 'a', ' a', 'a ', '\t\t', '\u00a0', '.', '0', '00', '123456789',
    // Long words take the tokenizer's path for long symbol runs.
    'a'.repeat(500), ' '.repeat(200), '\n'.repeat(90), '😀'.repeat(30), 'abc'.repeat(100), '7'.repeat(200),
    'pneumonoultramicroscopicsilicovolcanoconiosis'.repeat(3), 'ᚠᚢᚦᚨᚱᚲ'.repeat(12), '-'.repeat(120) + '>',
    '你好'.repeat(40), 'x'.repeat(49), 'ab'.repeat(25)];
  while (out.length < count) {
    let s = '';
    const long = r.int(200) === 0;
    const n = long ? 100 + r.int(300) : 1 + r.int(7);
    for (let i = 0; i < n; i++) s += fragment() + r.pick(seps);
    if (r.int(4) === 0) s = s.trim();
    if (r.int(10) === 0) s = ' ' + s;
    out.push(s.toWellFormed());
  }
  return out.slice(0, count);
}

// Id sequences for decoding: random ids, runs of byte tokens and special tokens.
export function makeIdLists(seed, count, vocabSize, specialIds, byteIds) {
  const r = rng(seed ^ 0x9e3779b9);
  const out = [];
  for (let i = 0; i < count; i++) {
    const n = 1 + r.int(12);
    const ids = [];
    for (let k = 0; k < n; k++) {
      const kind = r.int(6);
      if (kind === 0 && specialIds.length) ids.push(r.pick(specialIds));
      else if (kind === 1 && byteIds.length) {
        const m = 1 + r.int(4);
        for (let b = 0; b < m; b++) ids.push(r.pick(byteIds));
      } else ids.push(r.int(vocabSize));
    }
    out.push(ids);
  }
  return out;
}
