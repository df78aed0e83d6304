"""Writes the C++ source of the public roots compiled into vorn-ai: every certificate of
Debian's ca-certificates (the Mozilla set under /usr/share/ca-certificates/mozilla)."""
import pathlib
import sys


def main() -> None:
    source, out = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
    pems = [p.read_text(encoding="ascii") for p in sorted(source.glob("*.crt"))]
    if not pems:
        sys.exit(f"no certificates under {source}")
    lines = [
        "// Generated from Debian's ca-certificates by manager/make_roots.py.",
        "#include <cstddef>",
        "namespace vorn::ai::tls::roots {",
        f"extern const std::size_t kCount = {len(pems)};",
        "extern const char* const kPem[] = {",
    ]
    for pem in pems:
        lines.append('R"PEM(' + pem + ')PEM",')
    lines += ["};", "}  // namespace vorn::ai::tls::roots", ""]
    text = "\n".join(lines)
    if not out.exists() or out.read_text() != text:
        out.write_text(text)


if __name__ == "__main__":
    main()
