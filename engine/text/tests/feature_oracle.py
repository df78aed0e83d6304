"""Template features compared with Python's Jinja2, set up as chat templates are rendered:
macros and call blocks that read the variables of the scope they were defined in, macros
with extra arguments, tuples on the right of set, the batch filter, printf-style and integer
formatting. Each template is rendered alone; where Jinja2 renders it, ours must give the same
text, and where Jinja2 fails, ours must fail too.
Usage: feature_oracle.py PROBE"""
import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from chat_oracle import environment, expected  # noqa: E402

CONTEXT = {"messages": [{"role": "user", "content": "a"}, {"role": "assistant", "content": "b"}],
           "items": [1, 2, 3, 4, 5, 6, 7], "name": "x"}

CASES = [
    # Closures: a macro or caller body sees the variables of the scope it was defined in.
    "{% for x in [5] %}{% macro m() %}{{ x }}{% endmacro %}[{{ m() }}]{% endfor %}",
    "{% macro outer(a) %}{% macro inner() %}{{ a }}{% endmacro %}{{ inner() }}{% endmacro %}"
    "{{ outer('12') }}",
    "{% macro wrap() %}<{{ caller() }}>{% endmacro %}"
    "{% for x in [1, 2] %}{% call wrap() %}{{ x }}{% endcall %}{% endfor %}",
    "{% macro wrap() %}<{{ caller() }}>{% endmacro %}"
    "{% macro m(v) %}{% call wrap() %}{{ v }}{% endcall %}{% endmacro %}{{ m('12') }}",
    "{% macro wrap() %}{{ caller(3) }}{% endmacro %}"
    "{% for x in [10] %}{% call(n) wrap() %}{{ x + n }}{% endcall %}{% endfor %}",
    "{% macro m() %}{{ y }}{% endmacro %}{% set y = 4 %}{{ m() }}",
    "{% set y = 1 %}{% macro m() %}{{ y }}{% endmacro %}{% set y = 2 %}{{ m() }}",
    "{% for m in messages %}{% macro show() %}{{ m.role }}:{{ m.content }}{% endmacro %}"
    "{{ show() }};{% endfor %}",
    "{% macro f(n) %}{% macro g() %}{{ n }}{% endmacro %}{% if n > 0 %}{{ f(n - 1) }}{% endif %}"
    "{{ g() }}{% endmacro %}{{ f(3) }}",
    "{% set ns = namespace(v=[]) %}{% for x in [5] %}{% macro add() %}"
    "{% set ns.v = ns.v + [x] %}{% endmacro %}{{ add() }}{% endfor %}{{ ns.v }}",
    "{% for x in [1, 2] %}{% set y = x * 10 %}{% macro m() %}{{ x }}/{{ y }}{% endmacro %}"
    "{{ m() }} {% endfor %}",
    "{% set y = 1 %}{% macro m() %}{{ y }}{% endmacro %}{% set y = 2 %}{{ m() }}",
    "{% for x in [1, 2] %}{% macro m() %}{{ x }}{{ z }}{% endmacro %}{% set z = 9 %}{{ m() }}"
    "{% endfor %}",
    "{% macro m() %}{{ y }}{% endmacro %}{% for y in [3] %}{{ m() }}{% endfor %}",
    "{% for x in [1] %}{% macro m() %}{{ loop.index }}{% endmacro %}{{ m() }}{% endfor %}",
    "{% macro m() %}{{ caller() }}{% endmacro %}{% set v = 1 %}{% call m() %}{{ v }}{% endcall %}",
    "{% macro m() %}x{% endmacro %}{% call m() %}y{% endcall %}",
    # Macros with extra arguments.
    "{% macro m(a) %}{{ a }}|{{ varargs }}|{{ kwargs }}{% endmacro %}{{ m(1, 2, 3, k=4) }}",
    "{% macro m(a, b=2) %}{{ a }}{{ b }}{{ varargs }}{% endmacro %}{{ m(1, 5, 6) }}",
    "{% macro m() %}{{ kwargs.x }}{% endmacro %}{{ m(x=7) }}",
    "{% macro m(a) %}{{ a }}{% endmacro %}{{ m(1, 2) }}",
    "{% macro m(a) %}{{ a }}{% endmacro %}{{ m(1, z=2) }}",
    "{% macro m(a) %}{{ varargs | length }}{{ kwargs | length }}{% endmacro %}{{ m(1) }}",
    "{% macro m(a) %}{{ a }}{% endmacro %}{{ m(1, a=2) }}",
    "{% macro m(a) %}{{ a }}{{ kwargs }}{% endmacro %}{{ m(a=2, b=3) }}",
    "{% macro m() %}{% macro n() %}{{ varargs }}{% endmacro %}{% endmacro %}{{ m(1) }}",
    "{% macro m(a) %}{{ a }}{% endmacro %}{{ m(1, caller=2) }}",
    # Tuples on the right of set.
    "{% set x = 1, 2 %}{{ x }}",
    "{% set a, b = 1, 2 %}{{ a }}{{ b }}",
    "{% set ns = namespace(v=0) %}{% set ns.v = 1, 2 %}{{ ns.v }}",
    "{% set x = 1, %}{{ x }}",
    "{% set x = 'a', 'b' %}{{ x | join('-') }}",
    "{% set x = (1, 2), 3 %}{{ x }}",
    "{% set a, b = 'xy' %}{{ b }}{{ a }}",
    # batch
    "{{ items | batch(3) | list }}",
    "{{ items | batch(3, 0) | list }}",
    "{{ [] | batch(2) | list }}",
    "{% for row in items | batch(2, '-') %}{{ row | join(',') }};{% endfor %}",
    "{{ items | batch(0) | list }}",
    "{{ 'abcde' | batch(2) | list }}",
    "{{ items | batch(-1) | list }}",
    "{{ items | batch(2, none) | list }}",
    # printf-style and integer formatting.
    "{{ '%x' % 255 }}",
    "{{ '%X|%o|%5x|%-5x|%05x' % (255, 8, 255, 255, 255) }}",
    "{{ '%x' % -255 }}",
    "{{ '%#x|%#X|%#o|%#08x|%+x|% d|%+05d|%-+6d|' % (255, 255, 8, 255, 10, 3, 42, 7) }}",
    "{{ '%x' % 2.0 }}",
    "{{ '%o' % -(2 ** 140) }}",
    "{{ '%d' % (0.0 / 0.0) }}",
    "{{ '%5.1f|%-8.3e|%+.2f' % (2.25, 12345.678, 1.005) }}",
    "{{ '%x' % (2 ** 100) }}",
    "{{ '%d' % (2 ** 200) }}",
    "{{ '%d' % -(2 ** 130) }}",
    "{{ '%d' % 1e300 }}",
    "{{ '%d' % 2.9 }}",
    "{{ '%i' % -2.9 }}",
    "{{ '%x' % 2.5 }}",
    "{{ (1e300) | int }}",
    "{{ (-1e20) | int }}",
    "{{ ('9' * 50) | int }}",
    "{{ ('-' ~ '9' * 40) | int }}",
    "{{ '  12  ' | int }}",
    "{{ 'a,b,c,d'.rsplit(',', 1) }}",
    "{{ 'a b  c'.rsplit() }}",
    "{{ 'a,b,c'.rsplit(',') }}",
    "{{ ' a b c '.rsplit(None, 1) }}",
    "{{ 'abc'.rsplit('') }}",
    # Widths are checked before anything is built.
    "{{ 'x' | indent(-1) }}",
    "{{ 'a\nb' | indent(2) }}",
    "{{ 'a\nb' | indent('> ') }}",
    "{{ '%5s|%-5s|%.1s' % ('ab', 'cd', 'ef') }}",
]


def main():
    probe = sys.argv[1]
    env = environment()
    lines = [json.dumps({"template": t, "context": CONTEXT}) for t in CASES]
    answer = subprocess.run([probe, "--many"], input="\n".join(lines) + "\n", capture_output=True,
                            text=True)
    got = answer.stdout.split("\n")[:-1]
    if len(got) != len(CASES):
        sys.exit(f"probe failed: {answer.stdout[-300:]} {answer.stderr[-300:]}")
    failures = []
    for source, line in zip(CASES, got):
        try:
            template = env.from_string(source)
            want = expected(template, json.loads(json.dumps(CONTEXT)))
        except Exception as e:  # a template Jinja2 does not compile
            want = "error: " + type(e).__name__
        ours = json.loads(line)
        if ours == want:
            continue
        failed = ours.startswith("error: ") or ours.startswith("compile error: ")
        if want.startswith("error: ") and failed:
            continue
        failures.append(f"{source}\n  jinja2: {want!r}\n  ours:   {ours!r}")
    for failure in failures:
        print(failure)
    print(f"{len(CASES) - len(failures)} passed, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
