"""A real SMTP server for tests: aiosmtpd on 127.0.0.1 (or --host) with an
ephemeral port.

It accepts one user over AUTH PLAIN and LOGIN (also without TLS), with
--oauth also over XOAUTH2 and OAUTHBEARER with the password as the access
token, may offer STARTTLS or speak TLS from the first byte, and saves every message it
accepts into FOLDER as N.eml (the data as received, dots unstuffed) and then
N.json (the envelope). It prints "listening on HOST:PORT" when ready and
runs until SIGTERM. Its own log goes to FOLDER/server.log.
"""

import argparse
import base64
import binascii
import json
import re
import logging
import os
import signal
import ssl
import sys

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import MISSING, AuthResult, LoginPassword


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


class OAuthRecorder(Recorder):
    """A Recorder that also offers XOAUTH2 and OAUTHBEARER (aiosmtpd takes a
    handler's auth_* methods as mechanisms). It checks every field of the
    client's message; a wrong token earns the JSON error challenge, and the
    client's answer to it must be the one its mechanism requires (an empty
    line for XOAUTH2, ^A for OAUTHBEARER), or the final reply says so."""

    FORMS = {
        "XOAUTH2": re.compile(rb"user=([^\x01]*)\x01auth=Bearer ([^\x01]*)\x01\x01"),
        "OAUTHBEARER": re.compile(
            rb"n,a=([^,]*),\x01host=([^\x01]*)\x01port=(\d+)\x01auth=Bearer ([^\x01]*)\x01\x01"),
    }
    ANSWERS = {"XOAUTH2": b"", "OAUTHBEARER": b"\x01"}
    ERROR = {"status": "invalid_token", "schemes": "bearer", "scope": "https://mail.example/"}

    def __init__(self, folder, user, token, host):
        super().__init__(folder)
        self.user, self.token, self.host = user, token, host

    async def auth_XOAUTH2(self, server, args):
        return await self._bearer(server, args, "XOAUTH2")

    async def auth_OAUTHBEARER(self, server, args):
        return await self._bearer(server, args, "OAUTHBEARER")

    async def _bearer(self, server, args, mechanism):
        server.session.auth_mechanism = mechanism
        try:
            blob = base64.b64decode(args[1], validate=True) if len(args) == 2 else b""
        except binascii.Error:
            blob = b""
        match = self.FORMS[mechanism].fullmatch(blob)
        if not match:
            return AuthResult(success=False, handled=False,
                              message="501 5.5.2 malformed %s initial response" % mechanism)
        if mechanism == "XOAUTH2":
            user, token = match.group(1), match.group(2)
        else:
            user, host, port, token = match.groups()
            sockname = server.transport.get_extra_info("sockname")
            if host != self.host.encode() or int(port) != sockname[1]:
                return AuthResult(success=False, handled=False,
                                  message="501 5.5.2 wrong host or port %r %r" % (host, port))
        if user == self.user and token == self.token:
            return AuthResult(success=True, auth_data=LoginPassword(user, token))
        answer = await server.challenge_auth(json.dumps(self.ERROR))
        if answer is MISSING:  # "*", or not base64: aiosmtpd has replied
            return AuthResult(success=False, handled=True)
        if answer != self.ANSWERS[mechanism]:
            return AuthResult(success=False, handled=False,
                              message="501 5.5.2 wrong answer to the error challenge")
        return AuthResult(success=False, handled=False,
                          message="535 5.7.8 Authentication credentials invalid")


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
    parser.add_argument("--oauth", action="store_true")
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
    recorder = (OAuthRecorder(args.folder, user, password, args.host) if args.oauth
                else Recorder(args.folder))
    controller = EphemeralController(
        recorder,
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
