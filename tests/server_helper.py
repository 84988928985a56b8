"""What the helpers that run a mail server for tests share: free ports, the
wait for every port's greeting, and the lifetime that ends with standard
input (tests/postfix_server.py, tests/exim_server.py)."""

import argparse
import signal
import socket
import ssl
import sys
import time

READY_LIMIT = 30  # seconds for the server to greet on every port


def parse_arguments(*extra):
    """The common arguments, and `extra` (required options), parsed."""
    parser = argparse.ArgumentParser()
    for name in ("--folder", "--cert", "--key", "--user", "--password") + extra:
        parser.add_argument(name, required=True)
    parser.add_argument("--mailbox", action="append", required=True)
    parser.add_argument("--message-size-limit", type=int, default=10240000)
    return parser.parse_args()


def free_ports(count):
    """Ports that nothing listens on now; the server binds them moments later."""
    sockets = [socket.socket() for _ in range(count)]
    for s in sockets:
        s.bind(("127.0.0.1", 0))
    ports = [s.getsockname()[1] for s in sockets]
    for s in sockets:
        s.close()
    return ports


def greets(port, implicit):
    """Whether the port answers with its 220 greeting now."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=2) as raw:
            conn = raw
            if implicit:
                context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
                context.check_hostname = False
                context.verify_mode = ssl.CERT_NONE
                conn = context.wrap_socket(raw)
            greeting = conn.recv(512)
            conn.sendall(b"QUIT\r\n")
            conn.recv(512)
            if implicit:
                conn.unwrap()  # a clean close: no TLS error in the server's log
            return greeting.startswith(b"220")
    except OSError:
        return False


def serve(ports, start, stop, alive=lambda: True):
    """Runs start(), waits until each port of `ports`, pairs of a port and
    whether it speaks implicit TLS, greets, prints "ready" and the ports,
    and waits for the end of standard input or SIGTERM. Then, or when
    anything failed, runs stop(). Exits with a message when a port does not
    greet within READY_LIMIT or alive() turns false."""
    # From here on, SIGTERM ends the wait below, so stop() always runs.
    signal.signal(signal.SIGTERM, signal.default_int_handler)
    try:
        start()
        deadline = time.monotonic() + READY_LIMIT
        pending = list(ports)
        while pending and time.monotonic() < deadline:
            if not alive():
                sys.exit("the server ended at its start")
            pending = [(port, implicit) for port, implicit in pending if not greets(port, implicit)]
            if pending:
                time.sleep(0.05)
        if pending:
            sys.exit("the server did not greet on port %d" % pending[0][0])
        print("ready", *(port for port, _ in ports), flush=True)
        sys.stdin.read()
    except KeyboardInterrupt:
        pass
    finally:
        stop()
