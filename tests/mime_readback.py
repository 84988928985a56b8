"""Reads a composed message with Python's email package and reports it.

Usage: mime_readback.py MESSAGE OUTDIR [HEADER...]

First prints "header", the name and the value's UTF-8 bytes in hex for each
occurrence of each HEADER named, or "header" and the name alone when the
message has none. Then writes the decoded payload of the N-th attachment to OUTDIR/N and prints one
line per part: "attachment", N, the filename's bytes in hex and the content
type; "body" and the body text's UTF-8 bytes in hex; and "defects" with the
count of defects the parser found anywhere in the message.
"""
import email
import email.policy
import os
import sys


def main():
    with open(sys.argv[1], "rb") as f:
        msg = email.message_from_binary_file(f, policy=email.policy.default)
    for name in sys.argv[3:]:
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
            name = part.get_filename().encode("utf-8", "surrogateescape")
            with open(os.path.join(sys.argv[2], str(index)), "wb") as out:
                out.write(part.get_payload(decode=True))
            print("attachment", index, name.hex(), part.get_content_type())
            index += 1
        else:
            print("body", part.get_content().encode("utf-8").hex())
    print("defects", defects)


main()
