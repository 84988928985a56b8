"""Reads a composed message with an independent MIME reader and reports it.

Usage: mime_readback.py [--compat32 | --gmime] MESSAGE OUTDIR [HEADER...]

The reader is Python's email package under its default policy; or under
compat32 (the older reader that many mail tools still use), with header
values unfolded and decoded as its users do, through email.header; or GMime
(through its GObject introspection binding), the library of many mail
clients and filters.

First prints "header", the name and the value's UTF-8 bytes in hex for each
occurrence of each HEADER named (GMime gives the first only), or "header"
and the name alone when the message has none. Then writes the decoded
payload of the N-th attachment to OUTDIR/N and prints one line per part:
"attachment", N, the filename's bytes in hex and the content type; "body"
and the body text's UTF-8 bytes in hex; and, from Python's readers, which
count them, "defects" with the count of defects the parser found anywhere in
the message. The filename's bytes are the text the reader returns, encoded
in the charset that its RFC 2231 form declares (UTF-8 for a quoted name), so
that they compare with the bytes of the name on disk.
"""
import email
import email.header
import email.policy
import os
import re
import sys


def declared_charset(disposition):
    """The charset of the filename parameter's RFC 2231 form in the field
    `disposition` as it stands in the message, or utf-8."""
    found = re.search(r"filename\*(?:0\*)?=([^']*)'", disposition or "")
    return found.group(1) if found else "utf-8"


def filename_bytes(name, disposition):
    return name.encode(declared_charset(disposition), "surrogateescape")


def unfold(value):
    """The value without its folds (RFC 5322 section 2.2.3), which compat32
    leaves to its users."""
    if isinstance(value, str):
        return re.sub(r"\r?\n(?=[ \t])", "", value)
    return value


def read_python(message, outdir, headers, compat32):
    policy = email.policy.compat32 if compat32 else email.policy.default
    with open(message, "rb") as f:
        msg = email.message_from_binary_file(f, policy=policy)
    for name in headers:
        values = msg.get_all(name) or []
        for value in values:
            if compat32:
                value = email.header.make_header(email.header.decode_header(unfold(value)))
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
            disposition = next(str(value) for name, value in part.raw_items()
                               if name.lower() == "content-disposition")
            name = filename_bytes(part.get_filename(), disposition)
            with open(os.path.join(outdir, str(index)), "wb") as out:
                out.write(part.get_payload(decode=True))
            print("attachment", index, name.hex(), part.get_content_type())
            index += 1
        else:
            if compat32:  # which has no get_content()
                text = part.get_payload(decode=True).decode(
                    part.get_content_charset("us-ascii"), "replace")
            else:
                text = part.get_content()
            print("body", text.encode("utf-8").hex())
    print("defects", defects)


def raw_header(part, name):
    """The value of `part`'s field `name` as it stands in the message."""
    fields = part.get_header_list()
    for i in range(fields.get_count()):
        if fields.get_header_at(i).get_name().lower() == name.lower():
            return fields.get_header_at(i).get_raw_value()
    return None


def read_gmime(message, outdir, headers):
    import gi
    gi.require_version("GMime", "3.0")
    from gi.repository import GMime
    GMime.init()
    with open(message, "rb") as f:
        parser = GMime.Parser.new_with_stream(GMime.StreamMem.new_with_buffer(f.read()))
    msg = parser.construct_message(None)
    for name in headers:
        value = msg.get_subject() if name.lower() == "subject" else msg.get_header(name)
        if value is None:
            print("header", name)
        else:
            print("header", name, value.encode("utf-8").hex())
    parts = []
    if isinstance(msg.get_mime_part(), GMime.Part):
        parts.append(msg.get_mime_part())
    else:
        it = GMime.PartIter.new(msg)
        while it.is_valid():
            if isinstance(it.get_current(), GMime.Part):
                parts.append(it.get_current())
            it.next()
    index = 0
    for part in parts:
        content = GMime.StreamMem.new()
        part.get_content().write_to_stream(content)
        data = bytes(content.get_byte_array())
        mime_type = part.get_content_type().get_mime_type().lower()
        if part.get_disposition() == "attachment":
            name = filename_bytes(part.get_filename(), raw_header(part, "Content-Disposition"))
            with open(os.path.join(outdir, str(index)), "wb") as out:
                out.write(data)
            print("attachment", index, name.hex(), mime_type)
            index += 1
        else:
            charset = part.get_content_type().get_parameter("charset") or "us-ascii"
            text = data.decode(charset, "replace").replace("\r\n", "\n")
            print("body", text.encode("utf-8").hex())


def main():
    args = sys.argv[1:]
    reader = "default"
    if args[0] in ("--compat32", "--gmime"):
        reader = args[0][2:]
        args = args[1:]
    message, outdir, headers = args[0], args[1], args[2:]
    if reader == "gmime":
        read_gmime(message, outdir, headers)
    else:
        read_python(message, outdir, headers, reader == "compat32")


main()
