"""examples/config.schema.json as a test sees it, with Debian's
python3-jsonschema.

As a program: config_schema.py SOURCE_DIR DOCUMENTS OUT reads DOCUMENTS, a
JSON array of configuration texts, and writes to OUT a JSON array with the
schema's verdict on each: "accepted", "refused", or "unreadable" when no
JSON value can be read from the start of the text (a syntax error, or
nesting deeper than Python's reader follows).
"""
import json
import os
import sys

import jsonschema


def load_validator(source):
    """Returns a validator for the schema in SOURCE/examples, which must be
    a valid draft 2020-12 schema."""
    with open(os.path.join(source, "examples", "config.schema.json")) as f:
        schema = json.load(f)
    jsonschema.Draft202012Validator.check_schema(schema)
    return jsonschema.Draft202012Validator(schema)


def _refuse_constant(name):
    raise ValueError("not JSON: %s" % name)


def verdict(validator, text):
    """The schema's verdict on a configuration text. Like the program, it
    reads only the first JSON value of the text."""
    try:
        value, _ = json.JSONDecoder(parse_constant=_refuse_constant).raw_decode(
            text.lstrip(" \t\r\n"))
    except (ValueError, RecursionError):
        return "unreadable"
    return "accepted" if validator.is_valid(value) else "refused"


def main():
    source, documents, out = sys.argv[1:4]
    validator = load_validator(source)
    with open(documents, encoding="utf-8") as f:
        texts = json.load(f)
    with open(out, "w") as f:
        json.dump([verdict(validator, text) for text in texts], f)
    return 0


if __name__ == "__main__":
    sys.exit(main())
