#!/usr/bin/python3
"""Writes the small tokenizer.json fixtures of the tokenizer tests, one per component
family, with a tiny BPE vocabulary trained here on a short text. Their expected results
come from the reference package (oracle.mjs --write-fixtures), never from this script."""

import collections
import json
import os

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures")

TEXT = """The tokenizer splits the text into pieces, and the model merges the pieces into tokens.
Hello world! hello WORLD, héllo wörld. Numbers 12345 and 3.14159 and 2024-06-11.
def tokenize(text): return [t for t in text.split()] # code
Encoding and decoding: the encoder encodes, the decoder decodes. Naïve café résumé.
你好世界 こんにちは 안녕하세요 Привет мир"""


def byte_alphabet():
    bs = list(range(0x21, 0x7F)) + list(range(0xA1, 0xAD)) + list(range(0xAE, 0x100))
    cs, n = bs[:], 0
    for b in range(256):
        if b not in bs:
            bs.append(b)
            cs.append(256 + n)
            n += 1
    return {b: chr(c) for b, c in zip(bs, cs)}


def train(words, vocab, merges_wanted, prefix=""):
    """Plain BPE training over `words` (lists of symbols); extends vocab, returns merges."""
    words = [list(w) for w in words]
    merges = []
    while len(merges) < merges_wanted:
        pairs = collections.Counter()
        for w in words:
            for a, b in zip(w, w[1:]):
                pairs[(a, b)] += 1
        if not pairs:
            break
        (a, b), _ = max(pairs.items(), key=lambda kv: (kv[1], kv[0]))
        new = a + b[len(prefix):] if prefix and b.startswith(prefix) else a + b
        merges.append((a, b))
        if new not in vocab:
            vocab[new] = len(vocab)
        for w in words:
            i = 0
            while i < len(w) - 1:
                if w[i] == a and w[i + 1] == b:
                    w[i:i + 2] = [new]
                i += 1
    return merges


def byte_level_bpe(merges_wanted=150):
    alpha = byte_alphabet()
    vocab = {alpha[b]: i for i, b in enumerate(sorted(alpha))}
    import re
    pieces = re.findall(r"'s|'t|'re|'ve|'m|'ll|'d| ?\w+| ?\d+| ?[^\s\w]+|\s+", TEXT)
    words = [[alpha[b] for b in p.encode()] for p in pieces]
    merges = train(words, vocab, merges_wanted)
    return vocab, merges


def metaspace_bpe(merges_wanted=120, byte_fallback=True):
    vocab = {"<unk>": 0, "<s>": 1, "</s>": 2}
    if byte_fallback:
        for b in range(256):
            vocab["<0x%02X>" % b] = len(vocab)
    text = "▁" + TEXT.replace(" ", "▁").replace("\n", "▁")
    for ch in sorted(set(text)):
        if ch not in vocab and ord(ch) < 0x3000:
            vocab[ch] = len(vocab)
    words = [["▁"] + list(w) for w in text.split("▁") if w]
    words = [[c for c in w if c in vocab] for w in words]
    merges = train(words, vocab, merges_wanted)
    return vocab, merges


def wordpiece_bpe(merges_wanted=120):
    vocab = {"[UNK]": 0, "[CLS]": 1, "[SEP]": 2}
    import re
    words = re.findall(r"\w+|[^\w\s]", TEXT)
    symbols = []
    for w in words:
        chars = [w[0]] + ["##" + c for c in w[1:]]
        if len(w) > 0:
            chars[-1] += "</w>"
        symbols.append(chars)
        for c in chars:
            if c not in vocab and all(ord(x) < 0x3000 for x in c):
                vocab[c] = len(vocab)
    symbols = [[c for c in w if c in vocab] for w in symbols]
    merges = train(symbols, vocab, merges_wanted, prefix="##")
    return vocab, merges


def model(vocab, merges, pairs=False, **extra):
    m = {"type": "BPE", "dropout": None, "unk_token": None, "continuing_subword_prefix": None,
         "end_of_word_suffix": None, "fuse_unk": False, "byte_fallback": False, "ignore_merges": False,
         "vocab": vocab, "merges": [list(p) for p in merges] if pairs else [" ".join(p) for p in merges]}
    m.update(extra)
    return m


def added(content, id_, special=True, **flags):
    t = {"id": id_, "content": content, "single_word": False, "lstrip": False, "rstrip": False,
         "normalized": not special, "special": special}
    t.update(flags)
    return t


def tokenizer(model_, normalizer=None, pre=None, post=None, decoder=None, added_tokens=()):
    return {"version": "1.0", "truncation": None, "padding": None, "added_tokens": list(added_tokens),
            "normalizer": normalizer, "pre_tokenizer": pre, "post_processor": post, "decoder": decoder,
            "model": model_}


def write(name, tok, inputs):
    with open(os.path.join(HERE, name + ".tokenizer.json"), "w", encoding="utf-8") as f:
        json.dump(tok, f, ensure_ascii=False, indent=1)
    with open(os.path.join(HERE, name + ".inputs.json"), "w", encoding="utf-8") as f:
        json.dump(inputs, f, ensure_ascii=False, indent=1)


BASIC = ["", " ", "Hello world", " hello  world ", "the tokenizer\n\nsplits\ttext", "12345 and 3.14",
         "héllo wörld ﬁ ＡＢＣ", "你好世界", "emoji 😀👍🏽", "  leading and trailing  ", "a\u0301 e\u0301",
         "Don't stop, it's 2024-06-11!", "line\r\nbreak", "\t\t\tindent"]


def main():
    os.makedirs(HERE, exist_ok=True)
    bvocab, bmerges = byte_level_bpe()
    n = len(bvocab)
    bl = {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": True, "use_regex": True}

    # ByteLevel with its regex and a prefix space; added tokens of every kind.
    toks = [added("<|end|>", n), added("<mask>", n + 1, lstrip=True), added("<pad>", n + 2, rstrip=True),
            added("word", n + 3, special=False, single_word=True), added("Hello", n + 4, special=False),
            added("[both]", n + 5, lstrip=True, rstrip=True)]
    write("bytelevel_added", tokenizer(model(dict(bvocab), bmerges),
                                       pre=dict(bl, add_prefix_space=True), post=dict(bl),
                                       decoder=dict(bl), added_tokens=toks),
          BASIC + ["<|end|>", "a<|end|>b", "x <mask> y", "x    <mask>", "<pad>   z", "a word here",
                   "swordfish words word", "word", "_word_", "Hello<|end|>Hello", "  [both]  x", "<mask><mask>",
                   "<|end|><|end|>", "<|end", "HelloHello", "élan word."])

    # Split with every behaviour, inverted too, then ByteLevel without its regex.
    for behaviour in ["Removed", "Isolated", "MergedWithPrevious", "MergedWithNext", "Contiguous"]:
        for invert in [False, True]:
            name = "split_%s%s" % (behaviour.lower(), "_invert" if invert else "")
            pre = {"type": "Sequence", "pretokenizers": [
                {"type": "Split", "pattern": {"Regex": r"\s+|\p{P}"}, "behavior": behaviour, "invert": invert},
                dict(bl, use_regex=False)]}
            write(name, tokenizer(model(dict(bvocab), bmerges), pre=pre, post=dict(bl), decoder=dict(bl)),
                  BASIC + ["a,b,,c", ",,,", "  x  ", "end.", ".start"])
    write("split_string", tokenizer(model(dict(bvocab), bmerges), pre={"type": "Sequence", "pretokenizers": [
        {"type": "Split", "pattern": {"String": "th"}, "behavior": "MergedWithNext", "invert": False},
        {"type": "Split", "pattern": {"String": " "}, "behavior": "MergedWithPrevious", "invert": False},
        dict(bl, use_regex=False)]}, decoder=dict(bl)), BASIC + ["thththe", "the the  th"])

    # Merges as pairs, ignore_merges, TemplateProcessing with two special tokens.
    pvocab = dict(bvocab)
    pvocab["Ġtokenizer"] = len(pvocab)  # reachable whole with ignore_merges only
    template = {"type": "TemplateProcessing",
                "single": [{"SpecialToken": {"id": "<bos>", "type_id": 0}}, {"Sequence": {"id": "A", "type_id": 0}},
                           {"SpecialToken": {"id": "<eos>", "type_id": 0}}],
                "pair": [{"Sequence": {"id": "A", "type_id": 0}}, {"Sequence": {"id": "B", "type_id": 1}}],
                "special_tokens": {"<bos>": {"id": "<bos>", "ids": [len(pvocab)], "tokens": ["<bos>"]},
                                   "<eos>": {"id": "<eos>", "ids": [len(pvocab) + 1], "tokens": ["<eos>"]}}}
    write("pairs_ignore_merges", tokenizer(
        model(pvocab, bmerges, pairs=True, ignore_merges=True),
        pre={"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": False, "use_regex": True},
        post=template, decoder=dict(bl),
        added_tokens=[added("<bos>", len(pvocab)), added("<eos>", len(pvocab) + 1)]),
        BASIC + [" tokenizer", "tokenizer tokenizers", "<bos>x<eos>"])

    # RobertaProcessing.
    write("roberta", tokenizer(model(dict(bvocab), bmerges), pre=dict(bl, add_prefix_space=True),
                               post={"type": "RobertaProcessing", "sep": ["</s>", n + 1], "cls": ["<s>", n],
                                     "trim_offsets": True, "add_prefix_space": True},
                               decoder=dict(bl), added_tokens=[added("<s>", n), added("</s>", n + 1),
                                                               added("<mask>", n + 2, lstrip=True)]),
          BASIC + ["<s>x</s>", "a <mask> b"])

    # Normalizers.
    norm_seq = {"type": "Sequence", "normalizers": [
        {"type": "NFKC"}, {"type": "Lowercase"}, {"type": "Strip", "strip_left": True, "strip_right": True},
        {"type": "Replace", "pattern": {"Regex": r"\s+"}, "content": " "}]}
    write("norm_nfkc_lower_strip", tokenizer(model(dict(bvocab), bmerges), normalizer=norm_seq,
                                             pre=dict(bl), decoder=dict(bl),
                                             added_tokens=[added("HELLO", n, special=False, normalized=True),
                                                           added("<X>", n + 1),
                                                           added("<Y>", n + 2, special=True, normalized=True)]),
          BASIC + ["ΣΟΦΟΣ σοφός ΟΔΟΣ", "İstanbul", "ǅ ǈ", "ＨＥＬＬＯ there", "Hello <X> HeLLo", "a <y> <Y> b", "ẞ ß", "Ⅻ ①",
                   "  \t  ", "ΑΣ.", "ΣΑ"])
    write("norm_nfc", tokenizer(model(dict(bvocab), bmerges), normalizer={"type": "NFC"}, pre=dict(bl),
                                decoder=dict(bl)), BASIC + ["e\u0301\u0327", "\u212b \u2126", "\u1100\u1161"])

    # Metaspace, every prepend scheme, byte fallback, unk and the decoder chain of Llama.
    mvocab, mmerges = metaspace_bpe()
    chain = {"type": "Sequence", "decoders": [
        {"type": "Replace", "pattern": {"String": "▁"}, "content": " "}, {"type": "ByteFallback"},
        {"type": "Fuse"}, {"type": "Strip", "content": " ", "start": 1, "stop": 0}]}
    mtoks = [added("<unk>", 0), added("<s>", 1), added("</s>", 2)]
    for scheme in ["first", "always", "never"]:
        for split in [True, False]:
            name = "metaspace_%s%s" % (scheme, "" if split else "_nosplit")
            pre = {"type": "Metaspace", "replacement": "▁", "prepend_scheme": scheme, "split": split}
            dec = {"type": "Metaspace", "replacement": "▁", "prepend_scheme": scheme, "split": split}
            write(name, tokenizer(model(dict(mvocab), mmerges, unk_token="<unk>", fuse_unk=True, byte_fallback=True),
                                  pre=pre, decoder=dec, added_tokens=mtoks),
                  BASIC + ["<s>Hello", "Hello<s>world", "▁▁x", "x▁y"])
    # Another replacement character, and the older add_prefix_space form.
    write("metaspace_underscore", tokenizer(
        model(dict(mvocab), mmerges, unk_token="<unk>", fuse_unk=True, byte_fallback=True),
        pre={"type": "Metaspace", "replacement": "_", "prepend_scheme": "first", "split": True},
        decoder={"type": "Metaspace", "replacement": "_", "prepend_scheme": "first", "split": True},
        added_tokens=mtoks), BASIC + ["a_b c", "__x"])
    for legacy in [True, False]:
        meta = {"type": "Metaspace", "replacement": "▁", "add_prefix_space": legacy}
        if not legacy:
            meta["prepend_scheme"] = "never"  # add_prefix_space false alone contradicts the default
        write("metaspace_legacy_%s" % ("prefix" if legacy else "noprefix"), tokenizer(
            model(dict(mvocab), mmerges, unk_token="<unk>", fuse_unk=True, byte_fallback=True),
            pre=dict(meta), decoder=dict(meta), added_tokens=mtoks), BASIC + ["<s>Hello", "x▁y"])

    # Prepend and Replace normalizers with the Llama 2 decoder chain; unk without byte fallback.
    for fuse in [True, False]:
        vocab, merges = metaspace_bpe(byte_fallback=False)
        write("llama_chain_%s" % ("fuse" if fuse else "nofuse"), tokenizer(
            model(vocab, merges, unk_token="<unk>", fuse_unk=fuse, byte_fallback=False),
            normalizer={"type": "Sequence", "normalizers": [{"type": "Prepend", "prepend": "▁"},
                                                            {"type": "Replace", "pattern": {"String": " "},
                                                             "content": "▁"}]},
            post={"type": "TemplateProcessing", "single": [{"SpecialToken": {"id": "<s>", "type_id": 0}},
                                                           {"Sequence": {"id": "A", "type_id": 0}}],
                  "pair": [], "special_tokens": {"<s>": {"id": "<s>", "ids": [1], "tokens": ["<s>"]}}},
            decoder=chain, added_tokens=mtoks),
            BASIC + ["你好 unknown 世界", "ŦŦŦ x", "<s> after"])
    write("byte_fallback_chain", tokenizer(
        model(dict(mvocab), mmerges, unk_token="<unk>", fuse_unk=True, byte_fallback=True),
        normalizer={"type": "Replace", "pattern": {"String": " "}, "content": "▁"},
        pre={"type": "Split", "pattern": {"String": "▁"}, "behavior": "MergedWithPrevious", "invert": False},
        post={"type": "TemplateProcessing", "single": [{"SpecialToken": {"id": "<s>", "type_id": 0}},
                                                       {"Sequence": {"id": "A", "type_id": 0}}],
              "pair": [], "special_tokens": {"<s>": {"id": "<s>", "ids": [1], "tokens": ["<s>"]}}},
        decoder={"type": "Sequence", "decoders": [{"type": "Replace", "pattern": {"String": "▁"}, "content": " "},
                                                  {"type": "ByteFallback"}, {"type": "Fuse"},
                                                  {"type": "Strip", "content": " ", "start": 2, "stop": 0}]},
        added_tokens=mtoks), BASIC + ["  x  ", "🤖 robot", "\u0000"])

    # Strip from the end, per token (the reference panics on an empty token, so no Fuse first).
    write("strip_stop", tokenizer(
        model(dict(mvocab), mmerges, unk_token="<unk>", fuse_unk=True, byte_fallback=True),
        pre={"type": "Metaspace", "replacement": "▁", "prepend_scheme": "always", "split": True},
        decoder={"type": "Sequence", "decoders": [{"type": "ByteFallback"},
                                                  {"type": "Strip", "content": "▁", "start": 0, "stop": 1},
                                                  {"type": "Replace", "pattern": {"String": "▁"}, "content": "_"},
                                                  {"type": "Fuse"}]},
        added_tokens=mtoks), BASIC + ["▁▁a▁▁", "a ▁ b"])

    # Unigram: scores from piece length, with and without byte fallback.
    for fallback in [True, False]:
        vocab, _ = metaspace_bpe(byte_fallback=fallback)
        pieces = sorted(vocab.items(), key=lambda kv: kv[1])
        # Binary fractions: every JSON reader reads them exactly, so exact ties stay ties.
        scored = [[p, 0.0 if i < 3 else -1.0 - len(p) * 0.75 - (i % 7) * 0.125] for i, (p, _) in enumerate(pieces)]
        write("unigram_%s" % ("fallback" if fallback else "unk"), tokenizer(
            {"type": "Unigram", "unk_id": 0, "vocab": scored, "byte_fallback": fallback},
            pre={"type": "Metaspace", "replacement": "▁", "prepend_scheme": "always", "split": True},
            decoder=chain if fallback else {"type": "Metaspace", "replacement": "▁", "prepend_scheme": "always"},
            added_tokens=mtoks), BASIC + ["你好 unknown 世界 ŦŦ", "<unk> <s>", "tokenizer tokenizers"])

    # Whitespace, Digits, Punctuation with subword affixes, WordPiece decoder, unk.
    wvocab, wmerges = wordpiece_bpe()
    for individual in [True, False]:
        pre = {"type": "Sequence", "pretokenizers": [{"type": "Whitespace"},
                                                     {"type": "Digits", "individual_digits": individual},
                                                     {"type": "Punctuation", "behavior": "Isolated"}]}
        write("words_digits_%s" % ("single" if individual else "runs"), tokenizer(
            model(wvocab, wmerges, unk_token="[UNK]", continuing_subword_prefix="##", end_of_word_suffix="</w>"),
            pre=pre, post={"type": "BertProcessing", "sep": ["[SEP]", 2], "cls": ["[CLS]", 1]},
            decoder={"type": "WordPiece", "prefix": "##", "cleanup": True},
            added_tokens=[added("[UNK]", 0), added("[CLS]", 1), added("[SEP]", 2)]),
            BASIC + ["1234567 ٣٤ ²³", "a.b,c!?", "don't do not 've", "x_y z-w", "Ⅻ½"])
    write("whitespace_split_punct", tokenizer(
        model(wvocab, wmerges, unk_token="[UNK]", continuing_subword_prefix="##", end_of_word_suffix="</w>"),
        pre={"type": "Sequence", "pretokenizers": [{"type": "WhitespaceSplit"},
                                                   {"type": "Punctuation", "behavior": "Contiguous"}]},
        decoder={"type": "BPEDecoder", "suffix": "</w>"}), BASIC + ["a...b!!c", "«quoted»"])

    # No pre-tokenizer and no decoder.
    write("bare", tokenizer(model(dict(bvocab), bmerges), added_tokens=[added("<e>", n)]),
          ["", "abc", "<e>", "the the", "Ġthe"])


if __name__ == "__main__":
    main()
