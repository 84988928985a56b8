"""Checks examples/config.schema.json with Debian's python3-jsonschema.

Usage: config_schema_test.py SOURCE_DIR

The schema must be a valid draft 2020-12 schema; the README's example and
examples/config.json must validate; and on each document of
tests/config_documents.json the schema must give the verdict the table
gives, which tests/config_documents_test.cc checks against the program's
decoder. Prints each disagreement and exits with 1 when there is one.
"""
import json
import os
import re
import sys

from config_schema import load_validator, verdict


def main():
    source = sys.argv[1]
    validator = load_validator(source)
    failures = []

    with open(os.path.join(source, "README.md")) as f:
        readme = re.search(r"^A complete example:\n\n```json\n(.*?)^```", f.read(), re.M | re.S)
    if readme is None:
        failures.append("README.md: no complete example under \"Configuration\"")
    examples = [("README.md", readme.group(1) if readme else "null")]
    with open(os.path.join(source, "examples", "config.json")) as f:
        examples.append(("examples/config.json", f.read()))
    for name, text in examples:
        for error in validator.iter_errors(json.loads(text)):
            failures.append("%s: %s" % (name, error.message))

    with open(os.path.join(source, "tests", "config_documents.json")) as f:
        table = json.load(f)["documents"]
    for row in table:
        expected = row.get("schema_valid", row["valid"])
        valid = verdict(validator, row["document"]) == "accepted"
        if valid != expected:
            failures.append("%s: the schema says %s, the table %s" % (
                row["document"], "valid" if valid else "invalid", "valid" if expected else "invalid"))

    for failure in failures:
        print(failure)
    print("%d documents, %d disagreements" % (len(table) + len(examples), len(failures)))
    return 1 if failures else 0


sys.exit(main())
