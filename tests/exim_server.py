"""Two Exim daemons of their own for tests, on free ports of 127.0.0.1.

Usage: exim_server.py --exim BINARY --folder DIR --cert CRT --key KEY
           --user U --password P --mailbox ADDRESS...
           [--message-size-limit BYTES]

BINARY is an Exim unpacked into a private root by scripts/install-deps.sh:
Exim conflicts with the Postfix that the other tests use, so it is never
installed. Everything lives in DIR: one configuration per daemon (handed to
exim -C), the spool, the logs (DIR/log/mainlog, rejectlog, paniclog) and one
Maildir per --mailbox address (DIR/mail/ADDRESS/new). Other addresses of the
mailbox domains are refused at RCPT.

Exim refuses two authenticators of the same public name, so two daemons run:
one lists PLAIN first and speaks TLS 1.2 only (where the client's TLS 1.2
suites meet GnuTLS), the other lists LOGIN first. Each has a STARTTLS port
and an implicit TLS port. Both keep Debian's stock data checks (header
syntax, lines of at most 998 octets) and strict command synchronisation
(no PIPELINING), and advertise SIZE with the size limit.

When every port has sent its greeting, prints one line "ready" followed by
the ports in this order: STARTTLS PLAIN-first, STARTTLS LOGIN-first,
implicit TLS PLAIN-first, implicit TLS LOGIN-first. Stops both daemons by
their PIDs (SIGTERM, then SIGKILL) when its standard input closes or it gets
SIGTERM, whatever happened before.
"""

import os
import pwd
import shutil
import subprocess
import sys

from server_helper import free_ports, parse_arguments, serve

USER = "Debian-exim"  # the user Exim was built to run as
STOP_LIMIT = 10   # seconds for a daemon to end after SIGTERM
# (name, mechanisms in the order advertised, GnuTLS priorities)
DAEMONS = [("plain_first", ("PLAIN", "LOGIN"), "NORMAL:-VERS-TLS1.3"),
           ("login_first", ("LOGIN", "PLAIN"), "NORMAL")]
AUTHENTICATORS = {
    "PLAIN": """\
plain:
  driver = plaintext
  public_name = PLAIN
  server_prompts = :
  server_condition = ${if and {{eq{$auth2}{USER}}{eq{$auth3}{PASSWORD}}}}
  server_set_id = $auth2
""",
    "LOGIN": """\
login:
  driver = plaintext
  public_name = LOGIN
  server_prompts = <| Username: | Password:
  server_condition = ${if and {{eq{$auth1}{USER}}{eq{$auth2}{PASSWORD}}}}
  server_set_id = $auth1
""",
}


def exim_literal(text):
    """`text` as literal text inside an Exim expansion."""
    return "".join("\\" + c if c in "\\${}" else c for c in text)


def configure(args, name, mechanisms, priorities, starttls_port, tls_port):
    folder = os.path.abspath(args.folder)
    local_parts = " : ".join(sorted({a.split("@", 1)[0] for a in args.mailbox}))
    domains = " : ".join(sorted({a.split("@", 1)[1] for a in args.mailbox}))
    auth = ""
    for mechanism in mechanisms:
        auth += AUTHENTICATORS[mechanism].replace("USER", exim_literal(args.user)).replace(
            "PASSWORD", exim_literal(args.password))
    path = os.path.join(folder, name + ".conf")
    with open(path, "w") as f:
        f.write(f"""\
keep_environment =
primary_hostname = mx.example.org
local_interfaces = 127.0.0.1
spool_directory = {folder}/spool/{name}
log_file_path = {folder}/log/%slog
pid_file_path = {folder}/{name}.pid
host_lookup =
rfc1413_hosts =
rfc1413_query_timeout = 0s
# Strict synchronisation: a command sent before the reply to the previous
# one is a protocol error.
smtp_enforce_sync = true
pipelining_advertise_hosts =
pipelining_connect_advertise_hosts =
chunking_advertise_hosts =
# Deliveries run as the Exim user: with -C Exim may not keep root for them.
deliver_drop_privilege = true
message_size_limit = {args.message_size_limit}
tls_advertise_hosts = *
tls_certificate = {folder}/cert.pem
tls_privatekey = {folder}/key.pem
tls_on_connect_ports = {tls_port}
tls_require_ciphers = {priorities}
auth_advertise_hosts = ${{if eq{{$tls_in_cipher}}{{}}{{}}{{*}}}}
log_selector = +smtp_protocol_error +smtp_syntax_error +smtp_connection \
  +smtp_incomplete_transaction +smtp_no_mail +tls_cipher +received_recipients
acl_smtp_rcpt = acl_check_rcpt
acl_smtp_data = acl_check_data

begin acl
acl_check_rcpt:
  deny    !authenticated = *
          message = authentication required
  require verify = recipient
  accept

# Debian's stock data checks.
acl_check_data:
  deny    condition  = ${{if > {{$max_received_linelength}}{{998}}}}
          message    = maximum allowed line length is 998 octets, \\
                       got $max_received_linelength
  deny    !verify    = header_syntax
          message    = header syntax
          log_message = header syntax ($acl_verify_message)
  accept

begin routers
mailbox:
  driver = accept
  domains = {domains}
  local_parts = {local_parts}
  transport = maildir

begin transports
maildir:
  driver = appendfile
  directory = {folder}/mail/${{local_part_data}}@${{domain_data}}
  maildir_format
  create_directory

begin authenticators
{auth}""")
    os.chmod(path, 0o644)  # Exim refuses a configuration others may write
    return path


def prepare(args):
    """Makes DIR's folders and key files for the Exim user."""
    folder = os.path.abspath(args.folder)
    owner = pwd.getpwnam(USER)
    os.chmod(folder, 0o755)
    for sub in ["spool", "log", "mail"] + ["spool/" + d[0] for d in DAEMONS]:
        os.makedirs(os.path.join(folder, sub), exist_ok=True)
        os.chown(os.path.join(folder, sub), owner.pw_uid, owner.pw_gid)
    for source, target in ((args.cert, "cert.pem"), (args.key, "key.pem")):
        shutil.copyfile(source, os.path.join(folder, target))
        os.chown(os.path.join(folder, target), owner.pw_uid, owner.pw_gid)
        os.chmod(os.path.join(folder, target), 0o600)


def stop(daemons):
    for daemon in daemons:
        if daemon.poll() is None:
            daemon.terminate()
    for daemon in daemons:
        try:
            daemon.wait(STOP_LIMIT)
        except subprocess.TimeoutExpired:
            daemon.kill()
            daemon.wait()


def main():
    args = parse_arguments("--exim")
    if not os.access(args.exim, os.X_OK):
        sys.exit("%s is missing: run scripts/install-deps.sh" % args.exim)
    try:
        pwd.getpwnam(USER)
    except KeyError:
        sys.exit("the user %s is missing: run scripts/install-deps.sh" % USER)

    prepare(args)
    ports = free_ports(2 * len(DAEMONS))
    starttls_ports, tls_ports = ports[:len(DAEMONS)], ports[len(DAEMONS):]
    daemons = []

    def start():
        for (name, mechanisms, priorities), starttls, tls in zip(DAEMONS, starttls_ports,
                                                                  tls_ports):
            conf = configure(args, name, mechanisms, priorities, starttls, tls)
            daemons.append(subprocess.Popen(
                [args.exim, "-C", conf, "-bdf", "-oX", "%d:%d" % (starttls, tls)],
                stdin=subprocess.DEVNULL, stdout=sys.stderr, stderr=sys.stderr))

    serve([(p, False) for p in starttls_ports] + [(p, True) for p in tls_ports], start,
          lambda: stop(daemons), lambda: all(d.poll() is None for d in daemons))


main()
