"""Checks the manual page doc/filecourier.1 against its sources of truth.

Usage: docs_test.py SOURCE_DIR

1. man renders it without a warning (man --warnings, which runs groff -ww).
2. It keeps in step with README.md, the longer manual: the same options,
   the same configuration keys with the same defaults, the same
   placeholders; and examples/config.schema.json describes the same keys
   with the same defaults.
Prints each difference and exits with 1 when there is one.
"""
import json
import os
import re
import subprocess
import sys


def man_warnings(page):
    env = dict(os.environ, LC_ALL="C.UTF-8", MANWIDTH="80")
    run = subprocess.run(["man", "--warnings", "-E", "UTF-8", "-l", page],
                         env=env, capture_output=True, text=True)
    problems = [line for line in run.stderr.splitlines() if line.strip()]
    if run.returncode != 0 or not run.stdout.strip():
        problems.append("man exited with %d" % run.returncode)
    return problems


def readme_facts(text):
    usage = re.search(r"^## Command line\n\n```\n(.*?)^```", text, re.M | re.S).group(1)
    options = set(re.findall(r"^  (-[a-z]+)", usage, re.M))
    keys = {}
    for names, default in re.findall(r"^\| (`[a-z_.]+`(?:, `[a-z_.]+`)*) \|.*\| ([^|]+) \|$", text, re.M):
        for name in re.findall(r"`([a-z_.]+)`", names):
            keys[name.split(".")[-1]] = default.strip()
    templates = re.search(r"^Templates:(.*?)Other brace texts", text, re.M | re.S).group(1)
    placeholders = set(re.findall(r"`(\{[a-z_]+\})`", templates))
    return options, keys, placeholders


def man_facts(text):
    options = set(re.findall(r"^\.TP\n\.BI? \\(-[a-z]+)", text.split(".SH OPTIONS")[1].split(".SH ")[0], re.M))
    keys = {}
    for names, default in re.findall(r'^\.BR (\S+(?: ", " \S+)*) " \([a-z ]+, ([^)]+)\)"$', text, re.M):
        for name in re.findall(r'[a-z_]+', names):
            keys[name] = default.replace("\\(dq", '"')
    placeholders = set(re.findall(r"^\.BR? (\{[a-z_]+\})", text, re.M))
    return options, keys, placeholders


def schema_facts(schema):
    def written(default):
        if default is False:
            return "false"
        if default == "" or default == []:
            return "empty"
        return json.dumps(default)
    return {name: written(d["default"]) for name, d in schema["$defs"].items() if "default" in d}


def compare(what, ours, theirs, name):
    problems = []
    if isinstance(ours, dict):
        for key in sorted(set(ours) | set(theirs)):
            if ours.get(key) != theirs.get(key):
                problems.append("%s %s: README %r, %s %r" % (what, key, ours.get(key), name, theirs.get(key)))
    elif ours != theirs:
        problems.append("%s: README %s, %s %s" % (what, sorted(ours), name, sorted(theirs)))
    return problems


def main():
    source = sys.argv[1]
    page = os.path.join(source, "doc", "filecourier.1")
    problems = man_warnings(page)
    with open(os.path.join(source, "README.md")) as f:
        readme = readme_facts(f.read())
    with open(page) as f:
        man = man_facts(f.read())
    with open(os.path.join(source, "examples", "config.schema.json")) as f:
        schema = schema_facts(json.load(f))
    if len(readme[1]) < 20:
        problems.append("README.md: only %d configuration keys found" % len(readme[1]))
    for what, ours, theirs in zip(("options", "keys", "placeholders"), readme, man):
        problems += compare(what, ours, theirs, "filecourier.1")
    problems += compare("keys", readme[1], schema, "config.schema.json")
    for problem in problems:
        print(problem)
    print("%d options, %d keys, %d placeholders; %d problems" % (
        len(readme[0]), len(readme[1]), len(readme[2]), len(problems)))
    return 1 if problems else 0


sys.exit(main())
