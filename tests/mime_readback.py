"""Reads a composed message with Python's email package and reports it.

Usage: mime_readback.py [--compat32] MESSAGE OUTDIR [HEADER...]

The message is read under the package's default policy, or under compat32
(the older reader that many mail tools still use) when asked.

First prints "header", the name and the value's UTF-8 bytes in hex for each
occurrence of each HEADER named, or "header" and the name alone when the
message has none. Then writes the decoded payload of the N-th attachment to
OUTDIR/N and prints one line per part: "attachment", N, the filename's bytes
in hex and the content type; "body" and the body text's UTF-8 bytes in hex;
and "defects" with the count of defects the parser found anywhere in the
message. The filename's bytes are the text the reader returns, encoded in
the charset that its RFC 2231 form declares (UTF-8 for a quoted name), so
that they compare with the bytes of the name on disk.
"""
import email
import email.policy
import os
import re
import sys


def declared_charset(part):
    """The charset of the filename parameter's RFC 2231 form, or utf-8."""
    for name, value in part.raw_items():
        if name.lower() == "content-disposition":
            found = re.search(r"filename\*(?:0\*)?=([^']*)'", str(value))
            if found:
                return found.group(1)
    return "utf-8"


def main():
    args = sys.argv[1:]
    policy = email.policy.default
    if args[0] == "--compat32":
        policy = email.policy.compat32
        args = args[1:]
    message, outdir, headers = args[0], args[1], args[2:]
    with open(message, "rb") as f:
        msg = email.message_from_binary_file(f, policy=policy)
    for name in headers:
        values = msg.get_all(name) or []
        for value in values:
            print("header", name, str(value).encode("utf-8").hex())
        if not values:
            print("header", name)
    defects = len(msg.defects)
    index = 0
    for part in msg.walk():
        defects += len(part.defects)
        if part.is_multipart():
            continue
        if part.get_content_disposition() == "attachment":
            name = part.get_filename().encode(declared_charset(part), "surrogateescape")
            with open(os.path.join(outdir, str(index)), "wb") as out:
                out.write(part.get_payload(decode=True))
            print("attachment", index, name.hex(), part.get_content_type())
            index += 1
        else:
            if policy is email.policy.compat32:  # which has no get_content()
                text = part.get_payload(decode=True).decode(
                    part.get_content_charset("us-ascii"), "replace")
            else:
                text = part.get_content()
            print("body", text.encode("utf-8").hex())
    print("defects", defects)


main()
