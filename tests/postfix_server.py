"""A Postfix instance of its own for tests, on free ports of 127.0.0.1.

Usage: postfix_server.py --folder DIR --cert CRT --key KEY --user U
           --password P --mailbox ADDRESS... [--message-size-limit BYTES]

Everything lives in DIR: the configuration (DIR/conf, handed to postfix -c),
the queue, the SASL database (DIR/sasldb2, mechanisms PLAIN and LOGIN), one
Maildir per --mailbox address (DIR/mail/ADDRESS/new), and Postfix's log
(DIR/maillog). The machine's own Postfix configuration is never read or
changed. Five smtpd services listen: STARTTLS with PLAIN only, STARTTLS with
LOGIN only, implicit TLS with PLAIN only, implicit TLS with LOGIN only, and
a relay for its network (mynetworks, 127.0.0.0/8) that offers no AUTH and
STARTTLS without requiring it, as internal relays on port 25 do.
Other addresses of the mailbox domains are refused at RCPT.

When every port has sent its greeting, prints one line "ready" followed by
the five ports in that order. Stops Postfix (postfix -c DIR/conf stop) and
waits for its master process to end when its standard input closes or it
gets SIGTERM, whatever happened before.
"""

import grp
import os
import pwd
import shutil
import subprocess
import sys
import time

from server_helper import free_ports, parse_arguments, serve

SERVICES = [("starttls_plain", "PLAIN", False), ("starttls_login", "LOGIN", False),
            ("tls_plain", "PLAIN", True), ("tls_login", "LOGIN", True),
            ("relay", None, False)]
# The daemons Postfix needs to accept a mail and hand it to the virtual
# delivery agent, none chrooted (the fifth column), since the instance runs
# from a temporary folder.
MASTER_SERVICES = """\
pickup    unix  n       -       n       60      1       pickup
cleanup   unix  n       -       n       -       0       cleanup
qmgr      unix  n       -       n       300     1       qmgr
tlsmgr    unix  -       -       n       1000?   1       tlsmgr
rewrite   unix  -       -       n       -       -       trivial-rewrite
bounce    unix  -       -       n       -       0       bounce
defer     unix  -       -       n       -       0       bounce
trace     unix  -       -       n       -       0       bounce
verify    unix  -       -       n       -       1       verify
flush     unix  n       -       n       1000?   0       flush
proxymap  unix  -       -       n       -       -       proxymap
showq     unix  n       -       n       -       -       showq
error     unix  -       -       n       -       -       error
retry     unix  -       -       n       -       -       error
discard   unix  -       -       n       -       -       discard
virtual   unix  -       n       n       -       -       virtual
anvil     unix  -       -       n       -       1       anvil
scache    unix  -       -       n       -       1       scache
postlog   unix-dgram n  -       n       -       1       postlogd
"""
STOP_LIMIT = 20   # seconds for its master process to end


def write(path, text, mode=0o644):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)


def configure(args, ports):
    folder = os.path.abspath(args.folder)
    conf = os.path.join(folder, "conf")
    os.chmod(folder, 0o755)  # the daemons run as the postfix user
    os.makedirs(conf)
    os.makedirs(os.path.join(folder, "queue"))
    owner = pwd.getpwnam("postfix")
    mailboxes = os.path.join(folder, "mail")
    os.makedirs(mailboxes)
    os.chown(mailboxes, owner.pw_uid, owner.pw_gid)
    domains = sorted({address.split("@", 1)[1] for address in args.mailbox})
    write(os.path.join(conf, "vmailbox"),
          "".join("%s %s/\n" % (address, address) for address in args.mailbox))
    # Each SASL application name (smtpd_sasl_path) reads its own NAME.conf:
    # one offers PLAIN only, the other LOGIN only. Debian's Postfix looks
    # for them in the sasl folder of its configuration folder.
    os.makedirs(os.path.join(conf, "sasl"))
    for mechanism in ("PLAIN", "LOGIN"):
        write(os.path.join(conf, "sasl", "smtpd-%s.conf" % mechanism.lower()),
              "pwcheck_method: auxprop\nauxprop_plugin: sasldb\nmech_list: %s\n"
              "sasldb_path: %s/sasldb2\n" % (mechanism, folder))
    sasldb = os.path.join(folder, "sasldb2")
    subprocess.run(["saslpasswd2", "-f", sasldb, "-p", "-c", "-u", "example.org", args.user],
                   input=args.password.encode(), check=True)
    os.chown(sasldb, owner.pw_uid, owner.pw_gid)
    os.chmod(sasldb, 0o600)

    write(os.path.join(conf, "main.cf"), f"""\
compatibility_level = 3.6
queue_directory = {folder}/queue
data_directory = {folder}/data
mail_owner = postfix
setgid_group = postdrop
maillog_file = {folder}/maillog
maillog_file_prefixes = {folder}
myhostname = mx.example.org
mydestination =
alias_maps =
alias_database =
inet_interfaces = 127.0.0.1
inet_protocols = ipv4
mynetworks = 127.0.0.0/8
virtual_mailbox_domains = {" ".join(domains)}
virtual_mailbox_base = {mailboxes}
virtual_mailbox_maps = texthash:{conf}/vmailbox
virtual_uid_maps = static:{owner.pw_uid}
virtual_gid_maps = static:{owner.pw_gid}
message_size_limit = {args.message_size_limit}
smtpd_tls_cert_file = {os.path.abspath(args.cert)}
smtpd_tls_key_file = {os.path.abspath(args.key)}
smtpd_sasl_auth_enable = yes
smtpd_sasl_type = cyrus
cyrus_sasl_config_path = {conf}/sasl
smtpd_sasl_local_domain = example.org
smtpd_sasl_security_options = noanonymous
smtpd_tls_auth_only = yes
smtpd_relay_restrictions = permit_sasl_authenticated, reject
smtpd_recipient_restrictions = reject_unlisted_recipient
smtpd_delay_reject = no
""")
    listeners = ""
    for (name, mechanism, implicit), port in zip(SERVICES, ports):
        tls = "-o smtpd_tls_wrappermode=yes -o smtpd_tls_security_level=encrypt" if implicit \
            else "-o smtpd_tls_security_level=encrypt"
        if mechanism is None:
            # Trusts the client's address instead of an account.
            options = ("-o smtpd_tls_security_level=may -o smtpd_sasl_auth_enable=no "
                       "-o smtpd_relay_restrictions=permit_mynetworks,reject")
        else:
            options = f"{tls} -o smtpd_sasl_path=smtpd-{mechanism.lower()}"
        listeners += (f"127.0.0.1:{port} inet n - n - - smtpd -o syslog_name=postfix/{name} "
                      f"{options}\n")
    write(os.path.join(conf, "master.cf"), listeners + MASTER_SERVICES)
    return conf


def master_pid(folder):
    try:
        with open(os.path.join(folder, "queue", "pid", "master.pid")) as f:
            return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return None


def stop(conf, folder):
    pid = master_pid(folder)
    subprocess.run(["postfix", "-c", conf, "stop"], stdout=sys.stderr, stderr=sys.stderr)
    deadline = time.monotonic() + STOP_LIMIT
    while pid and time.monotonic() < deadline:
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            return
        time.sleep(0.05)


def main():
    args = parse_arguments()
    if shutil.which("postfix") is None or shutil.which("saslpasswd2") is None:
        sys.exit("postfix or saslpasswd2 is not installed (scripts/install-deps.sh)")

    ports = free_ports(len(SERVICES))
    conf = configure(args, ports)
    # start runs "postfix check", which makes the queue folders with their
    # owners and modes.
    serve(list(zip(ports, (implicit for _, _, implicit in SERVICES))),
          lambda: subprocess.run(["postfix", "-c", conf, "start"], check=True,
                                 stdout=sys.stderr, stderr=sys.stderr),
          lambda: stop(conf, os.path.abspath(args.folder)))


main()
