#!/usr/bin/python3
"""Refusals across the three dialects name the field and the index as the client sent them,
in our own words: a table of bodies posted to `vorn-engine-fake serve`, each with the status,
the param and the message expected (the message as the error's text, read with Python's json,
so a NUL and what follows it show). Then the Responses events of a request at the nesting
limit: refused before the stream when they could not be written, gapless when they can."""

import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from serve_harness import Serve, check, FAILURES, outcome  # noqa: E402

USER = {"role": "user", "content": "hi"}


def nested(depth):
    """A value of `depth` levels of lists around an empty list's worth: [[...[]...]]."""
    return json.loads("[" * depth + "]" * depth)


# (path, body, status, param, message)
CASES = [
    # The system prompt is no message of the client's: indexes stay the client's.
    ("/v1/messages", {"max_tokens": 8, "system": "be brief", "messages": [
        {"role": "assistant", "content": [{"type": "tool_use", "id": "t1", "name": 5, "input": {}}]},
        USER]},
     400, "messages[0].content[0].name", "messages[0].content[0].name must be a string"),
    ("/v1/messages", {"max_tokens": 8, "system": "be brief", "messages": [
        USER, {"role": "assistant", "content": [{"type": "text", "text": "a"},
                                                {"type": "tool_use", "id": "t1", "name": [], "input": {}}]},
        USER]},
     400, "messages[1].content[1].name", "messages[1].content[1].name must be a string"),
    ("/v1/messages", {"max_tokens": 0, "messages": [USER]},
     400, "max_tokens", "max_tokens must be a positive integer"),
    ("/v1/messages", {"max_tokens": 8, "stop_sequences": [5], "messages": [USER]},
     400, "stop_sequences", "stop_sequences must be a string or a list of strings"),
    ("/v1/messages", {"max_tokens": 8, "output_config": {"effort": "bogus"}, "messages": [USER]},
     400, "output_config.effort", "output_config.effort is not supported by this model"),
    ("/v1/messages", {"max_tokens": 8, "tools": [{"name": 7, "input_schema": {"type": "object"}}],
                      "messages": [USER]},
     400, "tools[0].name", "tools[0].name must be a string"),
    # Responses: instructions and history come before the input.
    ("/v1/responses", {"max_output_tokens": 0, "input": "hi"},
     400, "max_output_tokens", "max_output_tokens must be a positive integer"),
    ("/v1/responses", {"include": ["message.output_text.logprobs"], "input": "hi"},
     400, "include", "include is not supported by this engine"),
    ("/v1/responses", {"instructions": "be brief", "input": [
        {"type": "function_call", "call_id": "c1", "name": "f", "arguments": "{}"},
        {"type": "function_call_output", "call_id": "c1", "output": "ok"},
        {"role": "user", "content": [{"type": "input_text", "text": "a"}, {"type": "input_file", "file_id": "x"}]}]},
     400, "input[2]", "input[2]: content part is not supported"),
    ("/v1/responses", {"instructions": "be brief", "input": [
        {"role": "assistant", "content": "a"},
        {"type": "function_call", "call_id": "c1", "name": "f", "arguments": "{\"x\""},
        {"type": "function_call_output", "call_id": "c1", "output": "ok"}, USER]},
     400, "input[1].arguments", "input[1]: tool call arguments are not JSON"),
    ("/v1/responses", {"reasoning": {"effort": "bogus"}, "input": "hi"},
     400, "reasoning.effort", "reasoning.effort is not supported by this model"),
    ("/v1/responses", {"reasoning": "high", "input": "hi"},
     400, "reasoning", "reasoning must be an object"),
    ("/v1/responses", {"reasoning": "high", "input": "hi", "stream": True},
     400, "reasoning", "reasoning must be an object"),
    ("/v1/responses", {"reasoning": {"effort": "high"}, "chat_template_kwargs": 5, "input": "hi"},
     400, "chat_template_kwargs", "chat_template_kwargs must be an object"),
    # Wrong types nested in tools, tool choices and calls get our words and their param.
    ("/v1/chat/completions", {"messages": [USER], "tools": [{"type": "function", "function": "f"}]},
     400, "tools[0].function", "tools[0].function must be an object"),
    ("/v1/chat/completions", {"messages": [USER], "tools": [{"type": "function", "function": {"name": 1}}]},
     400, "tools[0].function.name", "tools[0].function.name must be a string"),
    ("/v1/chat/completions", {"messages": [USER], "tools": [{"type": "function", "function": {"name": "f"}}],
                              "tool_choice": {"type": "function", "function": 3}},
     400, "tool_choice.function", "tool_choice.function must be an object"),
    ("/v1/chat/completions", {"messages": [USER], "tools": [{"type": "function", "function": {"name": "f"}}],
                              "tool_choice": {"type": "allowed_tools", "allowed_tools": "all"}},
     400, "tool_choice.allowed_tools", "tool_choice.allowed_tools must be an object"),
    ("/v1/chat/completions", {"messages": [{"role": "assistant", "content": None,
                                            "tool_calls": [{"id": "c", "type": "function", "function": []}]}, USER]},
     400, "messages[0].tool_calls[0].function", "messages[0].tool_calls[0].function must be an object"),
    ("/v1/chat/completions", {"messages": [{"role": "assistant", "content": None,
                                            "tool_calls": [{"id": "c", "type": "function",
                                                            "function": {"name": {}, "arguments": "{}"}}]}, USER]},
     400, "messages[0].tool_calls[0].function.name", "messages[0].tool_calls[0].function.name must be a string"),
    ("/v1/responses", {"input": "hi", "tools": [{"type": "function", "name": 5}]},
     400, "tools[0].name", "tools[0].name must be a string"),
    ("/v1/responses", {"input": "hi", "tools": [{"type": "namespace", "name": 5, "tools": []}]},
     400, "tools[0].name", "tools[0].name must be a string"),
    ("/v1/responses", {"input": "hi", "tools": [{"type": "namespace", "name": "n",
                                                 "tools": [{"type": "function", "name": False}]}]},
     400, "tools[0].tools[0].name", "tools[0].tools[0].name must be a string"),
    ("/v1/responses", {"input": [{"type": "function_call", "call_id": "c", "name": "f", "namespace": 1}, USER]},
     400, "input[0].namespace", "input[0].namespace must be a string"),
    ("/v1/responses", {"input": "hi", "tools": [{"type": "function", "name": "a"}],
                       "tool_choice": {"type": "function", "name": 4}},
     400, "tool_choice.name", "tool_choice.name must be a string"),
    # Keys are whole integers; texts keep what follows a NUL.
    ("/v1/chat/completions", {"messages": [USER], "logit_bias": {"5\u0000x": 1}},
     400, "logit_bias", "logit_bias key is not a token id of this model"),
    ("/v1/responses", {"input": "hi", "previous_response_id": "a\u0000b"},
     404, "previous_response_id", "Previous response with id 'a\u0000b' not found."),
    # The events repeat the request's members: one too deep to be written is refused first.
    ("/v1/responses", {"input": "hi", "stream": True, "metadata": {"k": nested(510)}},
     400, "metadata", None),
    ("/v1/responses", {"input": "hi", "stream": True, "text": {"format": {"type": "json_schema", "name": "n",
                                                                         "schema": {"x": nested(508)}}}},
     400, "text.format", None),
]


def main():
    serve = Serve({"replies": {"*": [{"event": {"type": "delta", "text": "ok", "outputTokens": 1}},
                                     {"event": {"type": "done", "stopReason": "stop"}}]}})
    serve.wait_for("openai_api_ready")
    for path, body, status, param, message in CASES:
        code, answer = serve.json(path, "-H", "Content-Type: application/json", data=json.dumps(body).encode())
        error = answer.get("error", {}) if isinstance(answer, dict) else {}
        what = "%s %s" % (path, json.dumps(body)[:160])
        check(code == status, "%s: status %d, not %d: %r" % (what, code, status, answer))
        shown = error.get("message", "")
        check("json.exception" not in shown and not shown.startswith("invalid request:"),
              "%s: our own words: %r" % (what, shown))
        if path.startswith("/v1/messages"):
            # The Anthropic error object has no param; the message names the field.
            if message is not None:
                check(shown == message, "%s: message %r, not %r" % (what, shown, message))
            continue
        check(error.get("param") == param, "%s: param %r, not %r" % (what, error.get("param"), param))
        if message is not None:
            check(shown == message, "%s: message %r, not %r" % (what, shown, message))

    # Just within the limit the stream is whole: events numbered from 0 without a gap.
    body = {"input": "hi", "stream": True, "metadata": {"k": nested(509)}}
    code, text = serve.curl("/v1/responses", "-N", "-H", "Content-Type: application/json",
                            data=json.dumps(body).encode())
    events = [json.loads(line[6:]) for line in text.decode().split("\n") if line.startswith("data: {")]
    numbers = [e["sequence_number"] for e in events]
    check(code == 200 and numbers == list(range(len(numbers))) and events[-1]["type"] == "response.completed",
          "a stream at the nesting limit is whole: %r" % [(e["type"], e["sequence_number"]) for e in events][:6])
    check(serve.stop() == 0, "the refusing server stops")
    return outcome()


if __name__ == "__main__":
    sys.exit(main())
