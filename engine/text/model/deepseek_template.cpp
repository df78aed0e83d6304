#include "engine/text/model/deepseek_template.hpp"

namespace vorn::text::model {

// Rendered in the chat environment (block trimming, left-stripping) with the DeepSeek text
// profile's variables: messages, tools, thinking_mode, reasoning_effort.
// One function because it is one text: the template's source, kept whole so that it reads
// and diffs as the template it is.
std::string_view deepseek_template() {
  static constexpr std::string_view kSource =
      R"jinja({#- Chat encoding of DeepSeek models: turns merged from messages, reasoning effort and mode,
    tools in DSML markup. -#}
{%- set bos = '<｜begin▁of▁sentence｜>' -%}
{%- set image_token = '<｜deepseek_image｜>' -%}
{%- set efforts = {'low': 50, 'medium': 62, 'high': 75, 'max': 100} -%}
{%- if reasoning_effort is string and reasoning_effort in efforts -%}
  {%- set budget = efforts[reasoning_effort] -%}
{%- elif reasoning_effort is integer and reasoning_effort >= 1 and reasoning_effort <= 100 -%}
  {%- set budget = reasoning_effort -%}
{%- else -%}
  {{- raise_exception('Invalid reasoning effort: ' ~ reasoning_effort ~ ', should be int within [1,100] or one of "low", "medium", "high", "max"') -}}
{%- endif -%}
{%- set reasoning = thinking_mode == 'thinking' -%}

{%- macro joined(content) -%}
  {%- if content is none or content is undefined -%}
  {%- elif content is string -%}{{- content -}}
  {%- elif content is mapping -%}{{- content -}}
  {%- elif content is iterable -%}
    {%- set ns = namespace(texts=[]) -%}
    {%- for part in content -%}
      {%- if part is mapping and part.type == 'text' -%}
        {%- set ns.texts = ns.texts + [part.text if part.text is defined and part.text is not none else ''] -%}
      {%- endif -%}
    {%- endfor -%}
    {{- ns.texts | join('\n\n') -}}
  {%- else -%}{{- content -}}
  {%- endif -%}
{%- endmacro -%}

{%- macro qualified(name, namespace) -%}
  {%- set space = namespace.name if namespace is mapping else namespace -%}
  {%- set given = space is defined and space is not none and space != '' -%}
  {%- set parts = name.split('::', 1) if '::' in name else [none, name] -%}
  {%- if parts[0] is not none and given and space != parts[0] -%}
    {{- raise_exception('Conflicting tool namespaces: ' ~ space ~ ' != ' ~ parts[0]) -}}
  {%- endif -%}
  {%- set space = parts[0] if parts[0] is not none else (space if given else '') -%}
  {%- if '::' in parts[1] -%}
    {{- raise_exception("Tool name must not contain '::': " ~ parts[1]) -}}
  {%- endif -%}
  {%- if '::' in space -%}
    {{- raise_exception("Tool namespace must not contain '::': " ~ space) -}}
  {%- endif -%}
  {{- space ~ '::' ~ parts[1] if space else parts[1] -}}
{%- endmacro -%}

{%- macro tool_line(tool) -%}
  {%- set fn = tool.function if tool.function is defined else tool -%}
  {%- set space = tool.namespace if tool.namespace is defined and tool.namespace is not none else fn.namespace -%}
  {%- set ns = namespace(items=[]) -%}
  {%- for key, value in fn.items() -%}
    {%- if key == 'name' -%}
      {%- set value = qualified(value, space) | string -%}
    {%- elif key == 'description' and space is mapping and space.description is defined and space.description is not none -%}
      {%- set value = space.description ~ '\n' ~ (value if value is not none else '') -%}
    {%- endif -%}
    {%- if key != 'namespace' -%}
      {%- set ns.items = ns.items + [(key | tojson) ~ ': ' ~ (value | tojson)] -%}
    {%- endif -%}
  {%- endfor -%}
  {{- '{' ~ ns.items | join(', ') ~ '}' -}}
{%- endmacro -%}

{%- macro tools_section(tools) -%}
  {{- '## Tools\n\n' -}}
  {{- 'You have access to a set of tools to help answer the request. You call tools by writing a calls block like this one:\n\n' -}}
  {{- '<｜DSML｜ calls>\n<｜DSML｜ invoke name="$TOOL_NAME">\n<｜DSML｜ parameter name="$PARAMETER_NAME" string="true|false">$PARAMETER_VALUE</｜DSML｜ parameter>\n...\n</｜DSML｜ invoke>\n<｜DSML｜ invoke name="$TOOL_NAME2">\n...\n</｜DSML｜ invoke>\n</｜DSML｜ calls>\n\n' -}}
  {{- 'A string parameter is written as it is, with string="true". Every other parameter (numbers, booleans, arrays, objects) is written as JSON, with string="false".\n\n' -}}
  {%- if reasoning -%}
    {{- 'You MUST reason inside <think>...</think> before any tool call or final answer.\n\n' -}}
  {%- else -%}
    {{- 'Answer directly after </think>, with tool calls or the final answer.\n\n' -}}
  {%- endif -%}
  {{- '### Available Tool Schemas\n\n' -}}
  {%- for tool in tools -%}
    {{- tool_line(tool) ~ '\n' -}}
  {%- endfor -%}
  {{- '\nYou MUST strictly follow the above defined tool name and parameter schemas to invoke tool calls.\n' -}}
{%- endmacro -%}

{%- macro tool_calls(calls) -%}
  {%- set ns = namespace(invokes=[]) -%}
  {%- for call in calls -%}
    {%- set space = call.namespace if call.namespace is defined and call.namespace is not none else call.function.namespace -%}
    {%- set arguments = call.function.arguments -%}
    {%- set pairs = arguments.items() | list if arguments is mapping else [('arguments', arguments)] -%}
    {%- set inner = namespace(params=[]) -%}
    {%- for key, value in pairs -%}
      {%- set inner.params = inner.params + ['<｜DSML｜ parameter name="' ~ key ~ '" string="' ~ ('true' if value is string else 'false') ~ '">' ~ (value if value is string else value | tojson) ~ '</｜DSML｜ parameter>'] -%}
    {%- endfor -%}
    {%- set ns.invokes = ns.invokes + ['<｜DSML｜ invoke name="' ~ qualified(call.function.name, space) ~ '">\n' ~ inner.params | join('\n') ~ '\n</｜DSML｜ invoke>'] -%}
  {%- endfor -%}
  {{- '\n\n<｜DSML｜ calls>\n' ~ ns.invokes | join('\n') ~ '\n</｜DSML｜ calls>' -}}
{%- endmacro -%}

{#- Image checks. -#}
{%- for message in messages -%}
  {%- if message.content is string and image_token in message.content -%}
    {{- raise_exception('Message content contains image special token ' ~ image_token ~ '. Images should be provided as image content blocks.') -}}
  {%- endif -%}
  {%- if message.reasoning_content is string and image_token in message.reasoning_content -%}
    {{- raise_exception('reasoning_content contains image special token ' ~ image_token) -}}
  {%- endif -%}
  {%- if message.content is iterable and message.content is not string and message.content is not mapping -%}
    {%- for part in message.content -%}
      {%- if part is mapping and part.type == 'text' and part.text is string and image_token in part.text -%}
        {{- raise_exception('Text block contains image placeholder ' ~ image_token ~ '. Images should be separate content blocks.') -}}
      {%- endif -%}
    {%- endfor -%}
  {%- endif -%}
{%- endfor -%}

{#- Turns: consecutive user messages and tool results merge into one user turn. -#}
{%- set state = namespace(turns=[]) -%}
{%- for message in messages -%}
  {%- if message.role == 'tool' or message.role == 'user' -%}
    {%- if message.role == 'tool' -%}
      {%- set blocks = [{'type': 'tool_result', 'tool_use_id': message.tool_call_id if message.tool_call_id is defined and message.tool_call_id is not none else '', 'content': joined(message.content) | string}] -%}
    {%- elif message.content is string -%}
      {%- set blocks = [{'type': 'text', 'text': message.content}] -%}
    {%- elif message.content is none or message.content is undefined -%}
      {%- set blocks = [{'type': 'text', 'text': ''}] -%}
    {%- else -%}
      {%- set blocks = message.content | list -%}
    {%- endif -%}
    {%- if state.turns and state.turns[-1].role == 'user' -%}
      {%- set last = state.turns[-1] -%}
      {%- set state.turns = state.turns[:-1] + [{'role': 'user', 'blocks': last.blocks + blocks}] -%}
    {%- else -%}
      {%- set state.turns = state.turns + [{'role': 'user', 'blocks': blocks}] -%}
    {%- endif -%}
  {%- else -%}
    {%- set state.turns = state.turns + [{'role': message.role, 'content': message.content, 'tool_calls': message.tool_calls if message.tool_calls is defined else none, 'reasoning_content': message.reasoning_content if message.reasoning_content is defined else none, 'tools': none}] -%}
  {%- endif -%}
{%- endfor -%}

{#- Tools belong to the first system turn. -#}
{%- if tools -%}
  {%- if state.turns and state.turns[0].role == 'system' -%}
    {%- set first = state.turns[0] -%}
    {%- set state.turns = [{'role': 'system', 'content': first.content, 'tool_calls': first.tool_calls, 'reasoning_content': first.reasoning_content, 'tools': tools}] + state.turns[1:] -%}
  {%- else -%}
    {%- set state.turns = [{'role': 'system', 'content': '', 'tool_calls': none, 'reasoning_content': none, 'tools': tools}] + state.turns -%}
  {%- endif -%}
{%- endif -%}

{#- Tool results in the order of the calls they answer. -#}
{%- set order = namespace(ids=[], turns=[]) -%}
{%- for turn in state.turns -%}
  {%- if turn.role == 'assistant' and turn.tool_calls -%}
    {%- set order.ids = [] -%}
    {%- for call in turn.tool_calls -%}
      {%- set order.ids = order.ids + [call.id if call.id is defined and call.id is not none else (call.function.id if call.function is defined and call.function.id is defined and call.function.id is not none else '')] -%}
    {%- endfor -%}
  {%- endif -%}
  {%- if turn.role == 'user' and (turn.blocks | selectattr('type', 'equalto', 'tool_result') | list | length) > 1 -%}
    {%- set keyed = namespace(items=[]) -%}
    {%- for block in turn.blocks if block.type == 'tool_result' -%}
      {%- set found = namespace(at=0) -%}
      {%- for id in order.ids -%}
        {%- if id != '' and id == block.tool_use_id -%}
          {%- set found.at = loop.index0 -%}
        {%- endif -%}
      {%- endfor -%}
      {%- set keyed.items = keyed.items + [{'at': found.at, 'block': block}] -%}
    {%- endfor -%}
    {%- set sorted = keyed.items | sort(attribute='at') | map(attribute='block') | list -%}
    {%- set rebuilt = namespace(blocks=[], next=0) -%}
    {%- for block in turn.blocks -%}
      {%- if block.type == 'tool_result' -%}
        {%- set rebuilt.blocks = rebuilt.blocks + [sorted[rebuilt.next]] -%}
        {%- set rebuilt.next = rebuilt.next + 1 -%}
      {%- else -%}
        {%- set rebuilt.blocks = rebuilt.blocks + [block] -%}
      {%- endif -%}
    {%- endfor -%}
    {%- set order.turns = order.turns + [{'role': 'user', 'blocks': rebuilt.blocks}] -%}
  {%- else -%}
    {%- set order.turns = order.turns + [turn] -%}
  {%- endif -%}
{%- endfor -%}
{%- set turns = order.turns -%}

{#- The last user turn; earlier reasoning is dropped unless tools are present. -#}
{%- set last = namespace(user=-1) -%}
{%- for turn in turns -%}
  {%- if turn.role == 'user' and (not turn.blocks or (turn.blocks | selectattr('type', 'equalto', 'text') | list)) -%}
    {%- set last.user = loop.index0 -%}
  {%- elif turn.role == 'system' and not loop.first -%}
    {%- set last.user = loop.index0 -%}
  {%- endif -%}
{%- endfor -%}
{%- set keep_all = true if tools else false -%}

{{- bos -}}
{%- for turn in turns -%}
  {%- set i = loop.index0 -%}
  {%- if i == 0 and (reasoning or turn.role == 'system') -%}
    {{- '<｜System｜>' -}}
    {%- if reasoning -%}
      {{- 'Reasoning Effort: ' ~ budget ~ ' (range 1-100, the higher the value, the more thorough the reasoning)\n\n' -}}
    {%- endif -%}
  {%- endif -%}
  {%- if turn.role == 'system' -%}
    {%- if i > 0 -%}{{- '<｜System｜>' -}}{%- endif -%}
    {{- joined(turn.content) -}}
    {%- if turn.tools -%}{{- '\n\n' ~ tools_section(turn.tools) -}}{%- endif -%}
  {%- elif turn.role == 'user' -%}
    {%- set parts = namespace(texts=[]) -%}
    {%- for block in turn.blocks -%}
      {%- if block.type == 'tool_result' -%}
        {%- set parts.texts = parts.texts + ['<tool_result>' ~ block.content ~ '</tool_result>'] -%}
      {%- elif block.type == 'text' -%}
        {%- set parts.texts = parts.texts + [block.text if block.text is defined and block.text is not none else ''] -%}
      {%- endif -%}
    {%- endfor -%}
    {{- '<｜User｜>' ~ parts.texts | join('\n\n') -}}
  {%- elif turn.role == 'latest_reminder' -%}
    {{- '<｜latest_reminder｜>' ~ joined(turn.content) -}}
  {%- elif turn.role == 'assistant' -%}
    {%- if reasoning and (keep_all or i > last.user) -%}
      {{- (turn.reasoning_content if turn.reasoning_content is not none else '') ~ '</think>' -}}
    {%- endif -%}
    {{- joined(turn.content) -}}
    {%- if turn.tool_calls -%}{{- tool_calls(turn.tool_calls) -}}{%- endif -%}
    {{- '<｜end▁of▁sentence｜>' -}}
  {%- endif -%}
  {%- set next_role = turns[i + 1].role if not loop.last else none -%}
  {%- if (loop.last or next_role == 'assistant' or next_role == 'latest_reminder') and (turn.role == 'user' or (turn.role == 'system' and i > 0)) -%}
    {{- '<｜Assistant｜>' ~ ('<think>' if reasoning and (keep_all or i >= last.user) else '</think>') -}}
  {%- endif -%}
{%- endfor -%}
)jinja";
  return kSource;
}

}  // namespace vorn::text::model
