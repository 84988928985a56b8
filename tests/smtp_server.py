"""A real SMTP server for tests: aiosmtpd on 127.0.0.1 (or --host) with an
ephemeral port.

It accepts one user over AUTH PLAIN and LOGIN (also without TLS), may offer
STARTTLS or speak TLS from the first byte, and saves every message it
accepts into FOLDER as N.eml (the data as received, dots unstuffed) and then
N.json (the envelope). It prints "listening on HOST:PORT" when ready and
runs until SIGTERM. Its own log goes to FOLDER/server.log.
"""

import argparse
import json
import logging
import os
import signal
import ssl
import sys

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword


class EphemeralController(Controller):
    """A Controller that listens on port 0 and learns the port it got."""

    def _trigger_server(self):
        self.port = self.server.sockets[0].getsockname()[1]
        super()._trigger_server()


class Recorder:
    def __init__(self, folder):
        self.folder = folder
        self.count = 0

    def _write(self, name, data):
        # Written under a temporary name and renamed, so a reader never sees
        # half a file.
        path = os.path.join(self.folder, name)
        with open(path + ".tmp", "wb") as f:
            f.write(data)
        os.rename(path + ".tmp", path)

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        ssl_object = server.transport.get_extra_info("ssl_object") if server.transport else None
        login = session.auth_data.login if isinstance(session.auth_data, LoginPassword) else b""
        info = {
            "mail_from": envelope.mail_from,
            "mail_options": envelope.mail_options,
            "rcpt_tos": envelope.rcpt_tos,
            "login": login.decode("utf-8", "replace"),
            "mechanism": getattr(session, "auth_mechanism", ""),
            "tls": ssl_object.version() if ssl_object else "",
        }
        self._write("%d.eml" % self.count, envelope.original_content)
        self._write("%d.json" % self.count, json.dumps(info).encode())
        return "250 OK"


def server_context(cert, key):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    return context


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--folder", required=True)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--user", required=True)
    parser.add_argument("--password", required=True)
    parser.add_argument("--starttls-cert")
    parser.add_argument("--starttls-key")
    parser.add_argument("--tls-cert")
    parser.add_argument("--tls-key")
    parser.add_argument("--exclude-mechanism", action="append", default=[])
    args = parser.parse_args()

    log_file = open(os.path.join(args.folder, "server.log"), "a", buffering=1)
    sys.stderr = log_file
    logging.basicConfig(stream=log_file, level=logging.INFO)

    user, password = args.user.encode(), args.password.encode()

    def authenticator(server, session, envelope, mechanism, auth_data):
        session.auth_mechanism = mechanism
        ok = isinstance(auth_data, LoginPassword) and auth_data.login == user and auth_data.password == password
        return AuthResult(success=ok, handled=False, auth_data=auth_data)

    options = {}
    if args.starttls_cert:
        options["tls_context"] = server_context(args.starttls_cert, args.starttls_key)
    if args.tls_cert:
        options["ssl_context"] = server_context(args.tls_cert, args.tls_key)

    # Blocked before any thread starts, so every thread inherits the mask and
    # sigwait below takes the signal at once.
    stop_signals = {signal.SIGTERM, signal.SIGINT}
    signal.pthread_sigmask(signal.SIG_BLOCK, stop_signals)
    controller = EphemeralController(
        Recorder(args.folder),
        hostname=args.host,
        port=0,
        server_hostname="localhost",
        authenticator=authenticator,
        auth_require_tls=False,
        auth_exclude_mechanism=args.exclude_mechanism,
        **options,
    )
    controller.start()
    print("listening on %s:%d" % (args.host, controller.port), flush=True)
    signal.sigwait(stop_signals)
    controller.stop()
    log_file.flush()
    # Skips the interpreter's slow shutdown (idle resolver threads are joined).
    os._exit(0)


if __name__ == "__main__":
    main()
