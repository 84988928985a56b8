#!/usr/bin/env bash
# The main job, end to end on this machine: builds filecourier, starts a
# local SMTP server (aiosmtpd) on 127.0.0.1, mails a sample folder through
# it with debug logging, then shows what the server received and where the
# sent files went. Leaves its files in build/demo for a look afterwards.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

bash scripts/install-deps.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build --target filecourier

demo=$root/build/demo
rm -rf "$demo"
mkdir -p "$demo/inbox" "$demo/server"
cd "$demo"

# A sample folder: three files to send, one that the filter leaves alone.
printf 'date,amount\n2026-12-01,42.00\n2026-12-02,17.50\n' > inbox/orders.csv
printf 'Quarterly figures\n=================\n\nAll good.\n' > inbox/summary.txt
head -c 100000 /dev/urandom > inbox/scan.pdf
printf 'still being written\n' > inbox/upload.part

# The server: one account, AUTH PLAIN and LOGIN, on an ephemeral port.
coproc server { exec /usr/bin/python3 "$root/tests/smtp_server.py" \
  --folder "$demo/server" --user demo --password demo-password; }
server_pid=$server_PID
trap 'kill "$server_pid" 2>/dev/null; wait "$server_pid" 2>/dev/null || true' EXIT
read -r -t 20 ready <&"${server[0]}" || { echo "the SMTP server did not start" >&2; exit 1; }
port=${ready##*:}
echo "== SMTP server (aiosmtpd) $ready"

cat > config.json <<JSON
{
  "smtp": {
    "host": "127.0.0.1",
    "port": $port,
    "ssl": false,
    "tls": false,
    "username": "demo",
    "password": "demo-password"
  },
  "mail": {
    "from": "filecourier@example.org",
    "to": ["operator@example.org"],
    "copy": ["archive@example.org"],
    "subject": "Files of $(date +%F)",
    "body": "Good morning,\n\nattached are today's files.\n"
  },
  "files": {
    "source": "inbox",
    "source_regex": "\\\\.(csv|pdf|txt)$",
    "move_source_files": true,
    "destination": "sent/{year}-{month}-{day}"
  }
}
JSON

echo "== filecourier -debug -config config.json"
"$root/build/filecourier" -debug -config config.json

echo
echo "== What the server received"
/usr/bin/python3 - "$demo/server" <<'PY'
import email, email.policy, glob, json, os, sys
folder = sys.argv[1]
messages = sorted(glob.glob(os.path.join(folder, "*.eml")))
if not messages:
    sys.exit("no message arrived")
for path in messages:
    envelope = json.load(open(path[:-4] + ".json"))
    print("envelope: from %s to %s, %s, authenticated as %r with %s" % (
        envelope["mail_from"], ", ".join(envelope["rcpt_tos"]),
        " ".join(envelope["mail_options"]) or "no options", envelope["login"], envelope["mechanism"]))
    message = email.message_from_binary_file(open(path, "rb"), policy=email.policy.default)
    for name in ("Date", "Subject", "From", "To", "Cc", "MIME-Version", "Content-Type"):
        if name in message:
            print("%s: %s" % (name, message[name]))
    for part in message.walk():
        if part.get_content_disposition() == "attachment":
            print("  attachment %-12s %-24s %7d bytes" % (
                part.get_filename(), part.get_content_type(), len(part.get_payload(decode=True))))
        elif part.get_content_maintype() == "text":
            print("  body (%s): %r" % (part.get_content_type(), part.get_content()))
PY

echo
echo "== The folders afterwards"
find inbox sent -type f | sort
