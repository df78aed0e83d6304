#!/usr/bin/python3
"""Streamed answers of every dialect of `vorn-engine-fake serve`: curl byte goldens on a fresh
server (ids count, the clock reads 0), and the SDKs' own stream accumulators (openai `finalChatCompletion()`, `responses.stream().finalResponse()`,
Anthropic `messages.stream().finalMessage()`) must fold the chunks of a scripted answer into
what the non-streamed request returns, and hostile request bodies must get a clear 4xx while
the server stays up.
Usage: dialect_streams.py FAKE"""

import json
import os
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import serve_harness as h  # noqa: E402

check = h.check
NODE = os.environ.get("VORN_NODE", "node")


def event(kind, after=0, **members):
    members["type"] = kind
    return {"event": members, "afterMs": after}


def lp(token, value, other, other_value):
    return {"token": token, "logprob": value, "top_logprobs": [{"token": other, "logprob": other_value}]}


CALLS = ("<tool_call>\n<function=get_weather>\n<parameter=city>\nParis\n</parameter>\n</function>\n</tool_call>\n"
         "<tool_call>\n<function=get_weather>\n<parameter=city>\nRome\n</parameter>\n</function>\n</tool_call>")
REPLIES = {
    "hello": [event("prepared", inputTokens=5, cachedTokens=0),
              event("delta", text="Hello", outputTokens=1),
              event("delta", text=" world", outputTokens=2),
              event("done", stopReason="stop", metrics={"inputTokens": 5, "outputTokens": 2})],
    "weather": [event("prepared", inputTokens=7, cachedTokens=0),
                event("delta", thinking="Need weather.", thinkingTokens=2, outputTokens=2),
                event("delta", text="Let me look.\n", outputTokens=5),
                event("delta", text=CALLS[:40], outputTokens=12),
                event("delta", text=CALLS[40:], outputTokens=30),
                event("done", stopReason="stop", metrics={"inputTokens": 7, "outputTokens": 30, "thinkingTokens": 2})],
    "think": [event("prepared", inputTokens=4, cachedTokens=0),
              event("delta", thinking="First", thinkingTokens=1, outputTokens=1, logprobs=[lp("First", -0.5, "A", -1.5)]),
              event("delta", text="Answer", outputTokens=2, logprobs=[lp("Answer", -0.25, "B", -2.0)]),
              event("delta", text=" here", outputTokens=3, logprobs=[lp(" here", -0.125, " C", -3.0)]),
              event("delta", thinking=" again", thinkingTokens=2, outputTokens=4,
                    logprobs=[lp(" again", -1.0, " D", -1.25)]),
              event("done", stopReason="stop", metrics={"inputTokens": 4, "outputTokens": 4, "thinkingTokens": 2})],
    "Say hi": [event("prepared", inputTokens=3, cachedTokens=0),
               event("delta", text=" yes", outputTokens=1, logprobs=[lp(" yes", -0.5, " no", -1.0)],
                     promptLogprobs=[{"id": 50, "token": "Say", "logprob": None, "top_logprobs": None},
                                     {"id": 60, "token": " hi", "logprob": -2.5,
                                      "top_logprobs": [{"id": 61, "token": " ho", "logprob": -0.75}]}]),
               event("done", stopReason="stop", metrics={"inputTokens": 2, "outputTokens": 1})],
    "long": [event("prepared", inputTokens=3, cachedTokens=0),
             event("delta", text="a", outputTokens=1),
             event("delta", text="b", outputTokens=2),
             event("done", stopReason="length", metrics={"inputTokens": 3, "outputTokens": 2})],
}


def envelopes(log):
    with open(log) as f:
        return [json.loads(line) for line in f if line.strip()]


def new_serve(*options, log=None):
    log = log or tempfile.NamedTemporaryFile(delete=False, suffix=".log").name
    script = {"ready": {"slots": 4, "options": ["maxTokens", "tools", "tokenize"], "drafts": True,
                        "promptIds": 50265, "features": {"logprobs": True, "prompt_logprobs": True}},
              "tokens": [11, 12, 13], "log": log, "replies": dict(REPLIES, **{"*": REPLIES["hello"]})}
    serve = h.Serve(script, "--api-key", "k1", "k2", *options)
    serve.wait_for("openai_api_ready")
    return serve


def test_stream_helpers():
    serve = new_serve("--tool-call-parser", "qwen3_coder", "--reasoning-parser", "qwen3")
    result = subprocess.run([NODE, os.path.join(os.path.dirname(os.path.abspath(__file__)), "stream_helpers_sdk.mjs"),
                             str(serve.port)], capture_output=True, timeout=120)
    if result.returncode != 0:
        check(False, "sdk stream helpers failed: %s" % result.stderr.decode()[-3000:])
        serve.stop()
        return
    seen = json.loads(result.stdout)
    # A stream sends each stretch of reasoning as its own block or item; the whole answer
    # holds the reasoning once, first. Folded that way the two agree.
    for name in ("messageThinkTextThink", "responseReasoning"):
        streamed = seen[name]["streamed"]
        key = "content" if name.startswith("message") else "output"
        blocks = streamed[key]
        check([b["type"] for b in blocks] in (["thinking", "text", "thinking"], ["reasoning", "message", "reasoning"]),
              "%s: reasoning, text, reasoning streamed as three blocks: %r" % (name, blocks))
        if len(blocks) == 3:
            first, middle, last = blocks
            if key == "content":
                first = dict(first, thinking=first["thinking"] + last["thinking"])
            else:
                first = dict(first, content=[{"type": "reasoning_text", "text": first["content"][0]["text"]
                                              + last["content"][0]["text"]}])
            streamed[key] = [first, middle]
        if "event" in seen[name] and seen[name]["event"]:
            seen[name]["event"][key] = streamed[key]
    for name, pair in seen.items():
        check(pair["streamed"] == pair["whole"], "%s: streamed %s\n  whole %s" % (
            name, json.dumps(pair["streamed"]), json.dumps(pair["whole"])))
        if "event" in pair:
            # The SDK adds `output_text` to the response it returns, not to the event's.
            bare = {k: v for k, v in pair["streamed"].items() if k != "output_text"}
            check({k: v for k, v in pair["event"].items() if k != "output_text"} == bare,
                  "%s: completed event %s" % (name, json.dumps(pair["event"])))
    # What the answers hold, independently of the stream.
    tools = seen["chatTools"]["whole"]["choices"]
    check(len(tools) == 2 and all(c["finish_reason"] == "tool_calls" and [json.loads(t["function"]["arguments"])
                                                                         for t in c["message"]["tool_calls"]]
                                   == [{"city": "Paris"}, {"city": "Rome"}] for c in tools),
          "two choices with two tool calls each: %r" % tools)
    think = seen["chatReasoningLogprobs"]["whole"]["choices"][0]
    check(think["message"]["content"] == "Answer here"
          and seen["chatReasoningLogprobs"]["reasoning"] == ["First again", "First again"]
          and [e["token"] for e in think["logprobs"]["content"]] == ["First", "Answer", " here", " again"],
          "reasoning split and logprobs of every token: %r" % think)
    check(seen["chatLength"]["whole"]["choices"][0]["finish_reason"] == "length", "length finish")
    blocks = seen["messageThinkingTools"]["whole"]["content"]
    check([b["type"] for b in blocks] == ["thinking", "text", "tool_use", "tool_use"]
          and [b.get("input") for b in blocks[2:]] == [{"city": "Paris"}, {"city": "Rome"}]
          and seen["messageThinkingTools"]["whole"]["stop_reason"] == "tool_use", "message blocks %r" % blocks)
    check([b["type"] for b in seen["messageThinkTextThink"]["whole"]["content"]] == ["thinking", "text"],
          "whole answer: one thinking block first: %r" % seen["messageThinkTextThink"]["whole"]["content"])
    stop = seen["messageStop"]["whole"]
    check(stop["stop_reason"] == "stop_sequence" and stop["stop_sequence"] == "wor", "stop sequence %r" % stop)
    check(seen["messageLength"]["whole"]["stop_reason"] == "max_tokens", "max tokens")
    kinds = [o["type"] for o in seen["responseTools"]["whole"]["output"]]
    check(kinds == ["reasoning", "message", "function_call", "function_call"], "response items %r" % kinds)
    check(seen["responseIncomplete"]["whole"]["status"] == "incomplete"
          and seen["responseIncomplete"]["whole"]["incomplete_details"] == {"reason": "max_output_tokens"},
          "incomplete response %r" % seen["responseIncomplete"]["whole"])
    check(serve.stop() == 0, "stream helper server stops")


CHUNK = ('data: {"id":"chatcmpl-00000000000000000000000000000002","object":"chat.completion.chunk","created":0,'
         '"model":"vorn","choices":[{"index":%d,"delta":%s,"logprobs":null,"finish_reason":%s}]}\n\n')
CALL = ('{"tool_calls":[{"id":"call_000000000000000000000000","type":"function","function":{"name":"get_weather",'
        '"arguments":"{\\"city\\":\\"%s\\"}"},"index":%d}]}')
TOOLS = [{"type": "function", "function": {"name": "get_weather", "parameters": {
    "type": "object", "properties": {"city": {"type": "string"}}}}}]


def test_goldens():
    """Event streams byte for byte on a fresh server (ids count, the clock reads 0)."""
    serve = new_serve("--tool-call-parser", "qwen3_coder", "--reasoning-parser", "qwen3")
    key = ("-N", "-H", "Authorization: Bearer k1")
    code, body = serve.curl("/v1/chat/completions", *key, data=json.dumps({
        "model": "vorn", "messages": [{"role": "user", "content": "weather"}], "n": 2, "tools": TOOLS,
        "stream": True}).encode())
    # The two choices' chunks interleave as their worker events arrive; each choice's own
    # sequence is fixed, and both role chunks come first.
    # Each call has an id of its own (which choice's calls count first depends on the events'
    # arrival): the ids are checked apart, then shown as the golden's.
    ids = re.findall(r'"id":"(call_[0-9a-f]{24})"', body.decode())
    check(len(ids) == 4 and len(set(ids)) == 4, "four calls, four ids: %r" % ids)
    body = re.sub(rb'"id":"call_[0-9a-f]{24}"', b'"id":"call_000000000000000000000000"', body)
    chunks = [c + "\n\n" for c in body.decode().split("\n\n") if c]
    for index in (0, 1):
        mine = [c for c in chunks if '"index":%d,"delta"' % index in c]
        golden = [CHUNK % (index, '{"role":"assistant","content":""}', "null"),
                  CHUNK % (index, '{"reasoning_content":"Need weather.","reasoning":"Need weather."}', "null"),
                  CHUNK % (index, '{"content":"Let me look."}', "null"),
                  CHUNK % (index, CALL % ("Paris", 0), "null"),
                  CHUNK % (index, CALL % ("Rome", 1), "null"),
                  CHUNK % (index, "{}", '"tool_calls"')]
        check(code == 200 and mine == golden, "chat golden of choice %d:\n%s" % (index, "".join(mine)))
    check(chunks[:2] == [CHUNK % (0, '{"role":"assistant","content":""}', "null"),
                         CHUNK % (1, '{"role":"assistant","content":""}', "null")]
          and chunks[-1] == "data: [DONE]\n\n" and len(chunks) == 13, "chat stream frame: %r" % chunks)

    code, body = serve.curl("/v1/messages", *key, data=json.dumps({
        "model": "vorn", "max_tokens": 50, "stream": True, "messages": [{"role": "user", "content": "think"}]}).encode())
    events = [("message_start", '{"type":"message_start","message":{"id":"msg_00000000000000000000000000000009",'
               '"type":"message","role":"assistant","model":"vorn","content":[],"stop_reason":null,'
               '"stop_sequence":null,"usage":{"input_tokens":4,"output_tokens":0}}}')]
    for index, kind, pieces, signature in ((0, "thinking", ["First"], "a"), (1, "text", ["Answer", " here"], None),
                                           (2, "thinking", [" again"], "b")):
        opening = '{"type":"thinking","thinking":"","signature":""}' if kind == "thinking" else '{"type":"text","text":""}'
        events.append(("content_block_start", '{"type":"content_block_start","index":%d,"content_block":%s}'
                       % (index, opening)))
        for piece in pieces:
            events.append(("content_block_delta", '{"type":"content_block_delta","index":%d,"delta":{"type":"%s_delta",'
                           '"%s":%s}}' % (index, kind, kind, json.dumps(piece))))
        if signature:
            events.append(("content_block_delta", '{"type":"content_block_delta","index":%d,"delta":{"type":'
                           '"signature_delta","signature":"%s"}}' % (index, signature.rjust(32, "0"))))
        events.append(("content_block_stop", '{"type":"content_block_stop","index":%d}' % index))
    events += [("message_delta", '{"type":"message_delta","delta":{"stop_reason":"end_turn","stop_sequence":null},'
                '"usage":{"input_tokens":4,"output_tokens":4}}'), ("message_stop", '{"type":"message_stop"}')]
    golden = "".join("event: %s\ndata: %s\n\n" % e for e in events).encode()
    check(code == 200 and body == golden, "messages golden:\n%s" % body.decode(errors="replace"))

    code, body = serve.curl("/v1/responses", *key, data=json.dumps({
        "model": "vorn", "input": "long", "stream": True, "max_output_tokens": 2}).encode())
    shell = ('{"id":"resp_0000000000000000000000000000000d","object":"response","created_at":0,"status":"%s",'
             '"background":false,"error":null,"incomplete_details":%s,"instructions":null,"max_output_tokens":2,'
             '"max_tool_calls":null,"model":"vorn","output":%s,"parallel_tool_calls":true,"previous_response_id":null,'
             '"reasoning":{"effort":null,"summary":null},"service_tier":"auto","store":true,"temperature":null,'
             '"text":{"format":{"type":"text"},"verbosity":"medium"},"tool_choice":"auto","tools":[],"top_logprobs":0,'
             '"top_p":null,"truncation":"disabled","usage":%s,"user":null,"metadata":{}}')
    item = '"item_id":"msg_0000000000000000000000000000000e","output_index":0,"content_index":0'
    message = ('{"id":"msg_0000000000000000000000000000000e","type":"message","role":"assistant","status":"%s",'
               '"content":%s}')
    part = '{"type":"output_text","text":"%s","annotations":[],"logprobs":[]}'
    events = [
        ("response.created", '"response":' + shell % ("in_progress", "null", "[]", "null")),
        ("response.in_progress", '"response":' + shell % ("in_progress", "null", "[]", "null")),
        ("response.output_item.added", '"output_index":0,"item":' + message % ("in_progress", "[]")),
        ("response.content_part.added", item + ',"part":' + part % ""),
        ("response.output_text.delta", item + ',"delta":"a","logprobs":[]'),
        ("response.output_text.delta", item + ',"delta":"b","logprobs":[]'),
        ("response.output_text.done", item + ',"text":"ab","logprobs":[]'),
        ("response.content_part.done", item + ',"part":' + part % "ab"),
        ("response.output_item.done", '"output_index":0,"item":' + message % ("completed", "[%s]" % (part % "ab"))),
        ("response.incomplete", '"response":' + shell % (
            "incomplete", '{"reason":"max_output_tokens"}', "[%s]" % (message % ("completed", "[%s]" % (part % "ab"))),
            '{"input_tokens":3,"input_tokens_details":{"cached_tokens":0},"output_tokens":2,'
            '"output_tokens_details":{"reasoning_tokens":0},"total_tokens":5}'))]
    golden = "".join('event: %s\ndata: {"type":"%s","sequence_number":%d,%s}\n\n' % (name, name, number, rest)
                     for number, (name, rest) in enumerate(events)).encode()
    check(code == 200 and body == golden, "responses incomplete golden:\n%s" % body.decode(errors="replace"))
    check(serve.stop() == 0, "golden server stops")

    # A text completion that echoes its prompt with log-probabilities of prompt and answer.
    script = {"ready": {"slots": 1, "options": ["maxTokens"], "promptIds": 50265,
                        "features": {"logprobs": True, "prompt_logprobs": True}},
              "replies": {"*": REPLIES["Say hi"]}}
    serve = h.Serve(script, "--tokenizer", h.model_folder())
    serve.wait_for("openai_api_ready")
    code, body = serve.curl("/v1/completions", "-N", data=json.dumps({
        "model": "vorn", "prompt": "Say hi", "echo": True, "logprobs": 1, "max_tokens": 5, "stream": True}).encode())
    chunk = ('data: {"id":"cmpl-00000000000000000000000000000002","object":"text_completion","created":0,"model":"vorn",'
             '"choices":[{"index":0,"text":%s,"logprobs":%s,"finish_reason":%s,"stop_reason":null}]}\n\n')
    golden = (chunk % ('"Say hi yes"', '{"tokens":["Say"," hi"," yes"],"token_logprobs":[null,-2.5,-0.5],'
                       '"top_logprobs":[null,{" hi":-2.5," ho":-0.75},{" no":-1.0}],"text_offset":[0,3,6]}', "null")
              + chunk % ('""', "null", '"stop"') + "data: [DONE]\n\n").encode()
    check(code == 200 and body == golden, "completion echo golden:\n%s" % body.decode(errors="replace"))
    check(serve.stop() == 0, "completion golden server stops")


FAILING = {
    "late": [event("prepared", inputTokens=3, cachedTokens=0),
             event("delta", text="partial", outputTokens=1),
             event("error", after=10, error="gpu_lost")],
    "tools": [event("prepared", inputTokens=7, cachedTokens=0),
              event("delta", text="Let me look.\n", outputTokens=5),
              event("delta", text=CALLS, outputTokens=30),
              event("done", stopReason="stop", metrics={"inputTokens": 7, "outputTokens": 30})],
}


def fresh_curl(path, body):
    """One streamed request on a fresh server, so its ids are the first ones the server makes."""
    script = {"ready": {"slots": 1, "options": ["maxTokens", "tools"], "promptIds": 50265},
              "replies": dict(FAILING, **{"*": REPLIES["hello"]})}
    serve = h.Serve(script, "--tool-call-parser", "qwen3_coder", "--reasoning-parser", "qwen3")
    serve.wait_for("openai_api_ready")
    result = serve.curl(path, "-N", data=json.dumps(body).encode())
    check(serve.stop() == 0, "server of %s stops" % path)
    return result


def test_failure_goldens():
    """Streams that fail after they opened, and Messages tool uses, byte for byte."""
    failed = '{"message":"inference failed: gpu_lost","type":"server_error","param":null,"code":null}'
    code, body = fresh_curl("/v1/chat/completions", {
        "model": "vorn", "messages": [{"role": "user", "content": "late"}], "stream": True})
    chunk = ('data: {"id":"chatcmpl-%s","object":"chat.completion.chunk","created":0,"model":"vorn",'
             '"choices":[{"index":0,"delta":%s,"logprobs":null,"finish_reason":null}]}\n\n')
    ident = "00000000000000000000000000000002"
    golden = (chunk % (ident, '{"role":"assistant","content":""}') + chunk % (ident, '{"content":"partial"}')
              + 'data: {"error":%s}\n\n' % failed + "data: [DONE]\n\n").encode()
    check(code == 200 and body == golden, "chat failure golden:\n%s" % body.decode(errors="replace"))

    code, body = fresh_curl("/v1/messages", {
        "model": "vorn", "max_tokens": 50, "stream": True, "messages": [{"role": "user", "content": "late"}]})
    golden = ("event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"id\":"
              "\"msg_00000000000000000000000000000002\",\"type\":\"message\",\"role\":\"assistant\","
              "\"model\":\"vorn\",\"content\":[],\"stop_reason\":null,\"stop_sequence\":null,"
              "\"usage\":{\"input_tokens\":3,\"output_tokens\":0}}}\n\n"
              "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":0,"
              "\"content_block\":{\"type\":\"text\",\"text\":\"\"}}\n\n"
              "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,"
              "\"delta\":{\"type\":\"text_delta\",\"text\":\"partial\"}}\n\n"
              "event: error\ndata: {\"type\":\"error\",\"error\":{\"type\":\"api_error\","
              "\"message\":\"inference failed: gpu_lost\"}}\n\n").encode()
    check(code == 200 and body == golden, "messages failure golden:\n%s" % body.decode(errors="replace"))

    tools = [{"name": "get_weather", "input_schema": {"type": "object", "properties": {"city": {"type": "string"}}}}]
    code, body = fresh_curl("/v1/messages", {
        "model": "vorn", "max_tokens": 50, "stream": True, "tools": tools,
        "messages": [{"role": "user", "content": "tools"}]})
    events = [("message_start", '{"type":"message_start","message":{"id":"msg_00000000000000000000000000000002",'
               '"type":"message","role":"assistant","model":"vorn","content":[],"stop_reason":null,'
               '"stop_sequence":null,"usage":{"input_tokens":7,"output_tokens":0}}}'),
              ("content_block_start", '{"type":"content_block_start","index":0,"content_block":'
               '{"type":"text","text":""}}'),
              ("content_block_delta", '{"type":"content_block_delta","index":0,"delta":{"type":"text_delta",'
               '"text":"Let me look."}}'),
              ("content_block_stop", '{"type":"content_block_stop","index":0}')]
    # Each call has an id of its own, counted on a fresh server.
    for index, city in ((1, "Paris"), (2, "Rome")):
        events += [("content_block_start", '{"type":"content_block_start","index":%d,"content_block":{"type":'
                    '"tool_use","id":"toolu_00000000000000000000000%d","name":"get_weather","input":{}}}'
                    % (index, index + 2)),
                   ("content_block_delta", '{"type":"content_block_delta","index":%d,"delta":{"type":'
                    '"input_json_delta","partial_json":"{\\"city\\":\\"%s\\"}"}}' % (index, city)),
                   ("content_block_stop", '{"type":"content_block_stop","index":%d}' % index)]
    events += [("message_delta", '{"type":"message_delta","delta":{"stop_reason":"tool_use","stop_sequence":null},'
                '"usage":{"input_tokens":7,"output_tokens":30}}'), ("message_stop", '{"type":"message_stop"}')]
    golden = "".join("event: %s\ndata: %s\n\n" % e for e in events).encode()
    check(code == 200 and body == golden, "messages tool uses golden:\n%s" % body.decode(errors="replace"))

    code, body = fresh_curl("/v1/responses", {"model": "vorn", "input": "late", "stream": True})
    shell = ('{"id":"resp_00000000000000000000000000000002","object":"response","created_at":0,"status":"%s",'
             '"background":false,"error":%s,"incomplete_details":null,"instructions":null,"max_output_tokens":null,'
             '"max_tool_calls":null,"model":"vorn","output":[],"parallel_tool_calls":true,"previous_response_id":null,'
             '"reasoning":{"effort":null,"summary":null},"service_tier":"auto","store":true,"temperature":null,'
             '"text":{"format":{"type":"text"},"verbosity":"medium"},"tool_choice":"auto","tools":[],"top_logprobs":0,'
             '"top_p":null,"truncation":"disabled","usage":null,"user":null,"metadata":{}}')
    item = '"item_id":"msg_00000000000000000000000000000003","output_index":0,"content_index":0'
    events = [
        ("response.created", '"response":' + shell % ("in_progress", "null")),
        ("response.in_progress", '"response":' + shell % ("in_progress", "null")),
        ("response.output_item.added", '"output_index":0,"item":{"id":"msg_00000000000000000000000000000003",'
         '"type":"message","role":"assistant","status":"in_progress","content":[]}'),
        ("response.content_part.added", item + ',"part":{"type":"output_text","text":"","annotations":[],'
         '"logprobs":[]}'),
        ("response.output_text.delta", item + ',"delta":"partial","logprobs":[]'),
        ("error", '"code":null,"message":"inference failed: gpu_lost","param":null'),
        # The item still open when the failure came is not part of the failed response.
        ("response.failed", '"response":' + shell % (
            "failed", '{"code":"server_error","message":"inference failed: gpu_lost"}'))]
    golden = "".join('event: %s\ndata: {"type":"%s","sequence_number":%d,%s}\n\n' % (name, name, number, rest)
                     for number, (name, rest) in enumerate(events)).encode()
    check(code == 200 and body == golden, "responses failure golden:\n%s" % body.decode(errors="replace"))


SPLIT = [event("prepared", inputTokens=3, cachedTokens=0),
         event("delta", text="Hello w", outputTokens=1, readyMs=100.0),
         event("delta", text="orld. ", outputTokens=2, readyMs=150.0),
         event("delta", text="Now w", outputTokens=3, readyMs=250.0),
         event("delta", text="orld.", outputTokens=4, readyMs=350.0),
         event("done", stopReason="stop", metrics={"inputTokens": 3, "outputTokens": 4})]


def test_stop_strings_and_metrics_through_the_route():
    """Stop strings cut across worker deltas, `min_tokens` holding them back, and the progress
    chunks of the metrics header."""
    script = {"ready": {"slots": 2, "options": ["maxTokens"], "promptIds": 50265, "features": {"bias": True}},
              "replies": {"*": SPLIT}}
    serve = h.Serve(script, "--reasoning-parser", "qwen3")
    serve.wait_for("openai_api_ready")
    user = [{"role": "user", "content": "split"}]
    # Stop strings count only once more than min_tokens tokens were made: with 2 the third
    # delta's "w" and the fourth's "orld" meet; with 4 they never count.
    for extra, text in (({}, "Hello "), ({"min_tokens": 2}, "Hello world. Now "),
                        ({"min_tokens": 4}, "Hello world. Now world.")):
        body = dict({"model": "vorn", "messages": user, "stop": ["wo"]}, **extra)
        code, whole = serve.json("/v1/chat/completions", data=json.dumps(body).encode())
        choice = whole["choices"][0] if code == 200 else {}
        check(choice.get("message", {}).get("content") == text and choice.get("finish_reason") == "stop",
              "stop %r: %r %r" % (extra, code, whole))
        code, streamed = serve.curl("/v1/chat/completions", "-N", data=json.dumps(dict(body, stream=True)).encode())
        chunks = chunks_of(streamed)
        check(code == 200 and "".join(c["choices"][0]["delta"].get("content", "") for c in chunks) == text
              and chunks[-1]["choices"][0]["finish_reason"] == "stop", "streamed stop %r: %r" % (extra, streamed))
    code, body = serve.json("/v1/chat/completions", data=json.dumps({
        "model": "vorn", "messages": user, "max_tokens": 1, "min_tokens": 2}).encode())
    check(code == 400 and body["error"]["param"] == "min_tokens", "min_tokens over max_tokens: %r" % body)

    # Each delta carrying readyMs adds one progress chunk before its text: no choices, the
    # running counts, the time since the first ready mark and the decode rate after it.
    request = json.dumps({"model": "vorn", "messages": user, "stream": True}).encode()
    code, body = serve.curl("/v1/chat/completions", "-N", "-H", "X-VORN-Metrics: 1", data=request)
    chunks = chunks_of(body)
    progress = [c for c in chunks if "vorn_metrics" in c]
    rates = [None, (2000 - 1000) / 50.0, (3000 - 1000) / 150.0, (4000 - 1000) / 250.0]
    check(code == 200 and [c["vorn_metrics"] for c in progress] == [
        {"inputTokens": 3, "outputTokens": n, "thinkingTokens": 0, "decodeMs": ms, "tokensPerSecond": rate}
        for n, ms, rate in zip((1, 2, 3, 4), (0.0, 50.0, 150.0, 250.0), rates)]
        and all(c["choices"] == [] and list(c)[-1] == "vorn_metrics" for c in progress),
        "progress chunks: %r" % progress)
    kinds = ["p" if "vorn_metrics" in c else "r" if "role" in c["choices"][0]["delta"] else "t"
             if c["choices"][0]["delta"].get("content") else "f" for c in chunks]
    check(kinds == ["r", "p", "t", "p", "t", "p", "t", "p", "t", "f"], "chunk order: %r" % kinds)
    code, body = serve.curl("/v1/chat/completions", "-N", "-H", "X-VORN-Metrics: true", data=request)
    check(code == 200 and b"vorn_metrics" not in body, "only the value 1 asks for metrics")
    code, body = serve.curl("/v1/messages", "-N", "-H", "X-VORN-Metrics: 1", data=json.dumps({
        "model": "vorn", "max_tokens": 9, "stream": True, "messages": user}).encode())
    check(code == 200 and b"vorn_metrics" not in body and b"message_stop" in body, "no metrics in Messages streams")
    check(serve.stop() == 0, "stop-string server stops")


def test_function_call_chain():
    """A function-call round trip and a third turn on `previous_response_id`, read from the
    conversation the worker receives."""
    log = tempfile.NamedTemporaryFile(delete=False, suffix=".log").name
    serve = new_serve("--tool-call-parser", "qwen3_coder", "--reasoning-parser", "qwen3", log=log)
    key = ("-H", "Authorization: Bearer k1")
    tools = [{"type": "function", "name": "get_weather", "parameters": {
        "type": "object", "properties": {"city": {"type": "string"}}}}]
    code, first = serve.json("/v1/responses", *key, data=json.dumps({"input": "weather", "tools": tools}).encode())
    calls = [o for o in first.get("output", []) if o.get("type") == "function_call"] if code == 200 else []
    check(len(calls) == 2, "two function calls: %r" % first)
    if len(calls) != 2:
        serve.stop()
        return
    outputs = [{"type": "function_call_output", "call_id": c["call_id"], "output": out}
               for c, out in zip(calls, ("sunny", "rainy"))]
    code, second = serve.json("/v1/responses", *key, data=json.dumps({
        "input": outputs, "tools": tools, "previous_response_id": first["id"]}).encode())
    code3, third = serve.json("/v1/responses", *key, data=json.dumps({
        "input": "hello", "previous_response_id": second.get("id")}).encode())
    check(code == 200 and code3 == 200 and third.get("output_text", third["output"][-1]["content"][0]["text"])
          .endswith("Hello world"), "chain answers: %r %r" % (second, third))
    sent = [e for e in envelopes(log) if e.get("type") == "generate"]
    check(len(sent) == 3, "three worker requests: %r" % sent)
    if len(sent) == 3:
        roles = [(m["role"], m.get("content") or "", [c["function"]["arguments"] for c in m.get("tool_calls", [])])
                 for m in sent[2]["messages"]]
        # The scripted worker answers by the last user text, so the second turn calls the tools again.
        asked = ("assistant", "Let me look.", [{"city": "Paris"}, {"city": "Rome"}])
        check(roles == [("user", "weather", []), asked, ("tool", "sunny", []), ("tool", "rainy", []), asked,
                        ("user", "hello", [])], "third turn's conversation: %r" % roles)
        check([m.get("tool_call_id") for m in sent[2]["messages"][2:4]] == [c["call_id"] for c in calls],
              "tool results name their calls")
    # Another key sees none of the chain.
    code, body = serve.json("/v1/responses", "-H", "Authorization: Bearer k2", data=json.dumps({
        "input": "hello", "previous_response_id": second.get("id")}).encode())
    check(code == 404, "chain of another key: %r" % body)
    check(serve.stop() == 0, "chain server stops")


def chunks_of(body):
    return [json.loads(c[6:]) for c in body.decode().split("\n\n") if c.startswith("data: {")]


def test_chat_options_through_the_route():
    """Reasoning fields, usage in every chunk and the progress events of the metrics header."""
    for field, members in (("both", {"reasoning_content", "reasoning"}), ("reasoning", {"reasoning"}),
                           ("reasoning_content", {"reasoning_content"})):
        serve = new_serve("--reasoning-parser", "qwen3", "--reasoning-field", field)
        code, body = serve.json("/v1/chat/completions", "-H", "Authorization: Bearer k1", data=json.dumps({
            "messages": [{"role": "user", "content": "think"}]}).encode())
        message = body["choices"][0]["message"] if code == 200 else {}
        check(message.get("content") == "Answer here"
              and {k for k in message if k.startswith("reasoning")} == members
              and all(message[k] == "First again" for k in members), "reasoning field %s: %r" % (field, message))
        serve.stop()
    serve = new_serve("--reasoning-parser", "qwen3")
    code, body = serve.curl("/v1/chat/completions", "-H", "Authorization: Bearer k1", data=json.dumps({
        "messages": [{"role": "user", "content": "long"}], "stream": True,
        "stream_options": {"include_usage": True, "continuous_usage_stats": True}}).encode())
    chunks = chunks_of(body)
    usage = [c.get("usage") for c in chunks]
    check(code == 200 and all(u is not None for u in usage) and usage[-1]["completion_tokens"] == 2
          and chunks[-1]["choices"] == [] and [u["completion_tokens"] for u in usage[:-1]] ==
          sorted(u["completion_tokens"] for u in usage[:-1]), "usage in every chunk: %r" % usage)
    code, body = serve.curl("/v1/chat/completions", "-H", "Authorization: Bearer k1", data=json.dumps({
        "messages": [{"role": "user", "content": "long"}], "stream": True,
        "stream_options": {"include_usage": True}}).encode())
    usage = [c.get("usage") for c in chunks_of(body)]
    check(code == 200 and all(u is None for u in usage[:-1]) and usage[-1]["total_tokens"] == 5,
          "usage only at the end: %r" % usage)
    serve.stop()


def nested(depth, leaf="1"):
    return "[" * depth + leaf + "]" * depth


def test_hostile_bodies():
    """Each body gets an error object (or an answer) and the server keeps serving."""
    serve = new_serve("--tool-call-parser", "qwen3_coder")
    key = ("-H", "Authorization: Bearer k1")
    deep = nested(100000)
    deep_object = '{"a":' * 100000 + "1" + "}" * 100000
    user = '[{"role":"user","content":"hello"}]'
    many = "[" + ",".join(['{"role":"user","content":"x"}'] * 100000) + "]"
    bias = "{" + ",".join('"%d":1' % i for i in range(1000000)) + "}"
    pixel = "data:image/png;base64,"
    cases = [
        ("chat tools nested", "/v1/chat/completions", '{"messages":%s,"tools":%s}' % (user, deep), (400,)),
        ("chat tool_choice nested", "/v1/chat/completions",
         '{"messages":%s,"tool_choice":%s}' % (user, deep_object), (400,)),
        ("chat response_format nested", "/v1/chat/completions",
         '{"messages":%s,"response_format":{"type":"json_schema","json_schema":{"name":"a","schema":%s}}}'
         % (user, deep_object), (400,)),
        ("responses input nested", "/v1/responses", '{"input":[%s]}' % deep, (400,)),
        ("messages tools nested", "/v1/messages", '{"max_tokens":5,"messages":%s,"tools":[%s]}' % (user, deep_object),
         (400,)),
        ("huge max_tokens", "/v1/chat/completions", '{"messages":%s,"max_tokens":1e400}' % user, (400,)),
        ("huge integer", "/v1/chat/completions", '{"messages":%s,"max_tokens":%s}' % (user, "9" * 5000), (400,)),
        ("huge temperature", "/v1/completions", '{"prompt":"a","temperature":1e308}', (400,)),
        ("negative seed huge", "/v1/chat/completions", '{"messages":%s,"seed":-%s}' % (user, "9" * 40), (400,)),
        ("n huge", "/v1/chat/completions", '{"messages":%s,"n":1000000000000}' % user, (400,)),
        ("n big", "/v1/completions", '{"prompt":"a","n":100000}', (400,)),
        ("logit_bias million", "/v1/chat/completions", '{"messages":%s,"logit_bias":%s}' % (user, bias), (400,)),
        ("100k messages", "/v1/chat/completions", '{"messages":%s}' % many, (200, 400)),
        ("bad utf-8 content", "/v1/chat/completions", b'{"messages":[{"role":"user","content":"a\xff\xfeb"}]}', (400,)),
        ("bad utf-8 messages", "/v1/messages", b'{"max_tokens":5,"messages":[{"role":"user","content":"\xc3"}]}',
         (400,)),
        ("bad utf-8 input", "/v1/responses", b'{"input":"\xed\xa0\x80"}', (400,)),
        ("bad base64 image", "/v1/chat/completions", '{"messages":[{"role":"user","content":[{"type":"image_url",'
         '"image_url":{"url":"%s@@@@"}}]}]}' % pixel, (400,)),
        ("image not an image", "/v1/chat/completions", '{"messages":[{"role":"user","content":[{"type":"image_url",'
         '"image_url":{"url":"%sQUJDRA=="}}]}]}' % pixel, (400,)),
        ("oversized image", "/v1/chat/completions", '{"messages":[{"role":"user","content":[{"type":"image_url",'
         '"image_url":{"url":"%s%s"}}]}]}' % (pixel, "A" * (40 << 20)), (400, 413)),
        ("messages bad base64", "/v1/messages", '{"max_tokens":5,"messages":[{"role":"user","content":[{"type":"image",'
         '"source":{"type":"base64","media_type":"image/png","data":"!!"}}]}]}', (400,)),
        ("responses bad image", "/v1/responses", '{"input":[{"role":"user","content":[{"type":"input_image",'
         '"image_url":"%s%%%%"}]}]}' % pixel, (400,)),
        ("previous id of nothing", "/v1/responses", '{"input":"hi","previous_response_id":"resp_x"}', (404,)),
        ("stop list huge", "/v1/chat/completions", '{"messages":%s,"stop":[%s]}'
         % (user, ",".join(['"s"'] * 100000)), (200, 400)),
        ("completion ids huge", "/v1/completions", '{"prompt":[%s]}' % ",".join(["99999999999"] * 10), (400,)),
    ]
    for label, path, data, statuses in cases:
        data = data if isinstance(data, bytes) else data.encode()
        code, body = serve.json(path, *key, data=data)
        error = body.get("error") if isinstance(body, dict) else None
        message = error.get("message") if isinstance(error, dict) else None
        check(code in statuses and (code == 200 or isinstance(message, str) and message),
              "%s: %r %r" % (label, code, str(body)[:300]))
        check(serve.curl("/health")[0] == 200, "server alive after %s" % label)
    # A stored response of one key is not a base for another key's request.
    code, made = serve.json("/v1/responses", "-H", "Authorization: Bearer k1", data=b'{"input":"hello"}')
    code, body = serve.json("/v1/responses", "-H", "Authorization: Bearer k2",
                            data=json.dumps({"input": "hi", "previous_response_id": made["id"]}).encode())
    check(code == 404 and made["id"] in body["error"]["message"], "previous id of another key: %r %r" % (code, body))
    check(serve.stop() == 0, "hostile server stops")


def test_responses_logprobs_leave_out_special_tokens():
    """Log-probabilities of a Responses message keep the worker's entries unchanged, except the
    entries of the tokenizer's special tokens and of tokens shaped like one."""
    tokens = ["Hi", "</s>", "<|im_end|>", "<|open", "close|>", "<\uff5cend\uff5c>", "<|>", "<\uff5c", "|>"]
    entries = [lp(t, -0.5 - i, "x", -4.0) for i, t in enumerate(tokens)]
    script = {"ready": {"slots": 1, "options": ["maxTokens"], "promptIds": 50265, "features": {"logprobs": True}},
              "replies": {"*": [event("prepared", inputTokens=2, cachedTokens=0),
                                event("delta", text="Hi there", outputTokens=len(entries), logprobs=entries),
                                event("done", stopReason="stop",
                                      metrics={"inputTokens": 2, "outputTokens": len(entries)})]}}
    serve = h.Serve(script, "--tokenizer", h.model_folder())
    serve.wait_for("openai_api_ready")
    kept = [{"token": "Hi", "logprob": -0.5, "top_logprobs": [{"token": "x", "logprob": -4.0}]},
            {"token": "<|open", "logprob": -3.5, "top_logprobs": [{"token": "x", "logprob": -4.0}]},
            {"token": "close|>", "logprob": -4.5, "top_logprobs": [{"token": "x", "logprob": -4.0}]},
            {"token": "<\uff5c", "logprob": -7.5, "top_logprobs": [{"token": "x", "logprob": -4.0}]},
            {"token": "|>", "logprob": -8.5, "top_logprobs": [{"token": "x", "logprob": -4.0}]}]
    for include, want in ((["message.output_text.logprobs"], kept), ([], [])):
        code, body = serve.curl("/v1/responses", data=json.dumps({
            "model": "vorn", "input": "Say", "include": include, "top_logprobs": 1}).encode())
        answer = json.loads(body) if code == 200 else {}
        parts = [c for o in answer.get("output", []) if o.get("type") == "message" for c in o.get("content", [])]
        check(code == 200 and len(parts) == 1 and parts[0].get("logprobs") == want,
              "responses logprobs with include %r: %d %s" % (include, code, body.decode(errors="replace")))
    check(serve.stop() == 0, "logprobs server stops")


BUDGET_SDK = r"""
import { createRequire } from 'node:module';
import path from 'node:path';
const [port, npmDir] = process.argv.slice(1);
const require = createRequire(path.join(npmDir, 'noop.js'));
const Anthropic = require('@anthropic-ai/sdk').default ?? require('@anthropic-ai/sdk');
const client = new Anthropic({ baseURL: `http://127.0.0.1:${port}`, apiKey: 'k1', maxRetries: 0 });
const out = [];
for (const thinking of [{ type: 'enabled', budget_tokens: 2048 }, { type: 'enabled' }, { type: 'enabled', budget_tokens: 64 }]) {
  try {
    const m = await client.messages.create({ model: 'vorn', max_tokens: 4096, thinking,
      messages: [{ role: 'user', content: 'think' }] });
    out.push({ ok: true, type: m.type, stop: m.stop_reason,
      blocks: m.content.map((b) => [b.type, b.text ?? b.thinking]) });
  } catch (e) {
    out.push({ ok: false, status: e.status ?? null, message: e.error?.error?.message ?? null, name: e.constructor.name });
  }
}
const effort = await client.messages.create({ model: 'vorn', max_tokens: 64, output_config: { effort: 'max' },
  messages: [{ role: 'user', content: 'think' }] }).then((m) => m.type, (e) => e.status === 400 ? 400 : String(e.message));
const OpenAI = require('openai').default ?? require('openai');
const openai = new OpenAI({ baseURL: `http://127.0.0.1:${port}/v1`, apiKey: 'k1', maxRetries: 0 });
const minimal = await openai.responses.create({ model: 'vorn', input: 'think', reasoning: { effort: 'minimal' } })
  .then((r) => r.output_text, (e) => e.status === 400 ? 400 : String(e.message));
console.log(JSON.stringify([...out, effort, minimal]));
"""


def test_thinking_budget_by_family():
    """The Anthropic SDK's `thinking` against each model family, with and without the worker's
    budget feature: the budget reaches the worker only when the feature is announced, one token
    lower (the worker counts the closing token), and a missing `budget_tokens` sends none. The
    reasoning effort words reach the worker in the family's own vocabulary."""
    npm = os.environ.get("VORN_NPM_DIR") or os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                         "../../../../build/npm/node_modules")
    for family in ("qwen3_5", "glm53", "deepseek_v4"):
        for feature in (True, False):
            log = tempfile.NamedTemporaryFile(delete=False, suffix=".log").name
            script = {"ready": {"slots": 1, "options": ["maxTokens", "effort"], "family": family,
                                "features": {"thinking_budget": feature}},
                      "log": log, "replies": {"*": REPLIES["think"]}}
            serve = h.Serve(script, "--api-key", "k1", "--reasoning-parser", "qwen3")
            serve.wait_for("openai_api_ready")
            case = "%s, feature %s" % (family, feature)
            result = subprocess.run([NODE, "--input-type=module", "-e", BUDGET_SDK, str(serve.port), npm],
                                    capture_output=True, timeout=120)
            if result.returncode != 0:
                check(False, "%s: sdk failed: %s" % (case, result.stderr.decode()[-3000:]))
                serve.stop()
                continue
            with_budget, without, small, effort, minimal = json.loads(result.stdout)
            for name, answer in (("budget 2048", with_budget), ("no budget", without)):
                check(answer.get("ok") and answer["type"] == "message" and answer["stop"] == "end_turn"
                      and answer["blocks"] == [["thinking", "First again"], ["text", "Answer here"]],
                      "%s, %s: sdk answer %r" % (case, name, answer))
            check(small == {"ok": False, "status": 400, "message": "budget_tokens is outside the supported range", "name": "BadRequestError"},
                  "%s: budget 64 refused: %r" % (case, small))
            # The effort words each family's template knows: Messages "max" and Responses "minimal".
            wants = {"qwen3_5": ("xhigh", "low"), "glm53": ("max", "minimal"), "deepseek_v4": ("max", None)}[family]
            check(effort == "message" and minimal == ("Answer here" if wants[1] else 400),
                  "%s: effort answers %r %r" % (case, effort, minimal))
            sent = [e for e in envelopes(log) if e.get("type") == "generate"]
            check([e.get("effort") for e in sent[2:]] == [w for w in wants if w],
                  "%s: efforts sent %r" % (case, sent[2:]))
            check(len(sent) >= 2, "%s: worker requests: %r" % (case, sent))
            if len(sent) >= 2:
                check(sent[0].get("thinking") is True and sent[0].get("thinkingBudget", "none") ==
                      (2047 if feature else "none"), "%s: budget 2048 sent as %r" % (case, sent[0]))
                check(sent[1].get("thinking") is True and "thinkingBudget" not in sent[1],
                      "%s: no budget sent as %r" % (case, sent[1]))
            check(serve.stop() == 0, "%s: server stops" % case)


def main():
    for test in (test_thinking_budget_by_family, test_responses_logprobs_leave_out_special_tokens, test_failure_goldens, test_stop_strings_and_metrics_through_the_route, test_goldens,
                 test_stream_helpers, test_function_call_chain, test_chat_options_through_the_route,
                 test_hostile_bodies):
        print("--", test.__name__, file=sys.stderr)
        test()
    if h.FAILURES:
        print("%d failures" % len(h.FAILURES), file=sys.stderr)
        return 1
    print("all passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
