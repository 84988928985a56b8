#!/usr/bin/python3
"""Times filecourier beside curl's MIME upload and coreutils base64 in one run.

Run through bench/compare.sh, which builds the programs first. Every program
mails the same random files to bench/smtp_sink on 127.0.0.1; before any
timing, one message of each program is dumped by the sink and its
attachments decoded and compared by SHA-256 with the files, so a fast wrong
answer fails the run. Then each program runs several times, each file read
into the page cache right before, and one table shows the medians.
"""

import argparse
import binascii
import hashlib
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

MIB = 1 << 20
FROM, TO, USER, PASSWORD = "bench@example.org", "ops@example.org", "bench", "bench-pw"


def parse_size(text):
    units = {"K": 1 << 10, "M": MIB, "G": 1 << 30}
    if text[-1:].upper() in units:
        return int(text[:-1]) * units[text[-1].upper()]
    return int(text)


def size_name(size):
    if size >= MIB and size % MIB == 0:
        return f"{size // MIB} MiB"
    if size >= 1024 and size % 1024 == 0:
        return f"{size // 1024} KiB"
    return f"{size} B"


def write_random(path, size):
    with open(path, "wb") as f:
        left = size
        while left:
            chunk = os.urandom(min(left, 8 * MIB))
            f.write(chunk)
            left -= len(chunk)


def sha256_of(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        while chunk := f.read(8 * MIB):
            digest.update(chunk)
    return digest.hexdigest()


def warm(paths):
    """Reads the files into the page cache."""
    for path in paths:
        with open(path, "rb", buffering=0) as f:
            while f.read(8 * MIB):
                pass


def attachment_digests(dump):
    """Returns the sorted SHA-256 digests of the base64 parts of a message
    as the sink received it (dot-stuffed)."""
    digests, state, is_base64 = [], "header", False
    digest, batch = None, []

    def drain():
        if batch:
            digest.update(binascii.a2b_base64(b"".join(batch), strict_mode=True))
            batch.clear()

    with open(dump, "rb", buffering=4 * MIB) as f:
        for raw in f:
            line = raw.rstrip(b"\r\n")
            if line.startswith(b".."):
                line = line[1:]
            if state == "header":
                if not line:
                    state = "base64" if is_base64 else "text"
                    if is_base64:
                        digest = hashlib.sha256()
                    is_base64 = False
                elif line.lower().replace(b" ", b"") == b"content-transfer-encoding:base64":
                    is_base64 = True
            elif line.startswith(b"--"):
                if state == "base64":
                    drain()
                    digests.append(digest.hexdigest())
                state = "header"
            elif state == "base64" and line:
                batch.append(line)
                if len(batch) >= 8192:
                    drain()
    return sorted(digests)


class Sink:
    """bench/smtp_sink, started for one transport."""

    def __init__(self, build, work, transport, dump=None):
        args = [os.path.join(build, "bench", "smtp_sink")]
        if transport != "plain":
            args += ["--tls", os.path.join(work, "cert.pem"), os.path.join(work, "key.pem")]
        if transport == "tls":
            args.append("--implicit")
        if dump:
            args += ["--dump", dump]
        self.log = open(os.path.join(work, f"sink-{transport}.log"), "a+")
        self.process = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=self.log, text=True)
        line = self.process.stdout.readline()
        if not line.startswith("port "):
            raise SystemExit(f"smtp_sink did not start: {line!r}")
        self.port = int(line.split()[1])

    def stop(self):
        self.process.kill()
        self.process.wait()
        self.log.close()


class Bench:
    def __init__(self, args):
        self.args = args
        self.build = os.path.abspath(args.build)
        self.work = tempfile.mkdtemp(prefix="filecourier-bench-")
        self.rows = []
        self.notes = []
        subprocess.run(
            ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
             "-nodes", "-keyout", os.path.join(self.work, "key.pem"),
             "-out", os.path.join(self.work, "cert.pem"), "-days", "2", "-subj", "/CN=127.0.0.1",
             "-addext", "subjectAltName=IP:127.0.0.1"],
            check=True, capture_output=True)

    def cleanup(self):
        shutil.rmtree(self.work, ignore_errors=True)

    # The commands, for a folder `folder` of files `paths` and a sink port.
    def commands(self, program, folder, paths, transport, port):
        if program == "filecourier":
            config = os.path.join(self.work, "config.json")
            with open(config, "w") as f:
                json.dump({
                    "smtp": {"host": "127.0.0.1", "port": port, "ssl": transport == "tls",
                             "tls": transport == "starttls", "username": USER, "password": PASSWORD},
                    "mail": {"from": FROM, "to": [TO], "subject": "bench"},
                    "files": {"source": folder},
                }, f)
            return [os.path.join(self.build, "filecourier"), "-config", config]
        if program == "curl":
            scheme = "smtps" if transport == "tls" else "smtp"
            command = ["curl", "-sS", f"{scheme}://127.0.0.1:{port}", "--mail-from", FROM,
                       "--mail-rcpt", TO, "--user", f"{USER}:{PASSWORD}",
                       "--cacert", os.path.join(self.work, "cert.pem")]
            if transport == "starttls":
                command.append("--ssl-reqd")
            for path in paths:
                command += ["-F", f"=@{path};encoder=base64"]
            return command
        return ["sh", "-c", 'exec base64 -w 76 "$1" >/dev/null', "base64", paths[0]]

    def run(self, command):
        """Runs `command` once; returns wall s, CPU s and peak RSS KiB."""
        stats = os.path.join(self.work, "time.txt")
        env = dict(os.environ, SSL_CERT_FILE=os.path.join(self.work, "cert.pem"))
        with open(os.path.join(self.work, "program.log"), "w") as log:
            start = time.perf_counter()
            done = subprocess.run(["/usr/bin/time", "-f", "%U %S %M", "-o", stats] + command,
                                  stdout=log, stderr=log, env=env)
            wall = time.perf_counter() - start
        if done.returncode != 0:
            with open(os.path.join(self.work, "program.log")) as log:
                raise SystemExit(f"{command[0]} failed ({done.returncode}):\n{log.read()[-2000:]}")
        with open(stats) as f:
            user, system, rss = f.read().split()[-3:]
        return wall, float(user) + float(system), int(rss)

    def verify(self, program, folder, paths, transport, expected):
        dump = os.path.join(self.work, "dump.eml")
        sink = Sink(self.build, self.work, transport, dump)
        try:
            self.run(self.commands(program, folder, paths, transport, sink.port))
        finally:
            sink.stop()
        if not os.path.exists(dump):
            raise SystemExit(f"{program} over {transport}: no message arrived")
        got = attachment_digests(dump)
        os.remove(dump)
        if got != expected:
            raise SystemExit(f"{program} over {transport}: the attachments arrived damaged "
                             f"({len(got)} parts, {len(expected)} files)")

    def case(self, name, folder, paths, transport, programs, input_size):
        expected = sorted(sha256_of(p) for p in paths)
        for program in programs:
            if program != "base64":  # it mails nothing
                self.verify(program, folder, paths, transport, expected)
        sink = Sink(self.build, self.work, transport)
        results = {p: [] for p in programs}
        try:
            runs = {p: self.runs_for(p, input_size) for p in programs}
            for round_ in range(max(runs.values())):
                for program in programs:
                    if round_ < runs[program]:
                        warm(paths)
                        command = self.commands(program, folder, paths, transport, sink.port)
                        results[program].append(self.run(command))
        finally:
            sink.stop()
        for program in programs:
            self.rows.append((name, program, input_size, results[program]))

    def runs_for(self, program, size):
        if program == "curl" and size >= 64 * MIB:
            runs = self.args.curl_big_runs if size >= 256 * MIB else min(self.args.runs, 3)
            if runs < self.args.runs:
                note = f"curl ran {runs} time(s) at {size_name(size)} (about 12 MiB/s), the others {self.args.runs}"
                if note not in self.notes:
                    self.notes.append(note)
            return runs
        return self.args.runs

    def folder_with(self, name, sizes):
        folder = os.path.join(self.work, name)
        os.mkdir(folder)
        paths = []
        for i, size in enumerate(sizes):
            path = os.path.join(folder, f"f{i:05d}.bin" if len(sizes) > 1 else "data.bin")
            write_random(path, size)
            paths.append(path)
        return folder, paths

    def main(self):
        args = self.args
        sizes = [parse_size(s) for s in args.sizes.split(",")]
        for size in sizes:
            folder, paths = self.folder_with(f"plain-{size}", [size])
            self.case(f"{size_name(size)} plain", folder, paths, "plain",
                      ["filecourier", "curl", "base64"], size)
            if size == max(sizes):
                for transport in ("tls", "starttls"):
                    self.case(f"{size_name(size)} {transport}", folder, paths, transport,
                              ["filecourier"], size)
            shutil.rmtree(folder)
        count = args.many
        folder, paths = self.folder_with("many", [1024] * count)
        self.case(f"{count} x 1 KiB", folder, paths, "plain", ["filecourier"], count * 1024)
        shutil.rmtree(folder)
        # The same bytes in one file: what the many files cost beyond it.
        folder, paths = self.folder_with("one", [count * 1024])
        self.case(f"1 x {size_name(count * 1024)}", folder, paths, "plain", ["filecourier"], count * 1024)
        shutil.rmtree(folder)
        self.print_table()

    def print_table(self):
        medians = {(case, program): statistics.median(r[0] for r in runs)
                   for case, program, _, runs in self.rows}
        header = ("case", "program", "runs", "median", "spread", "MiB/s", "peak RSS", "CPU s", "ratio")
        lines = [header]
        for case, program, size, runs in self.rows:
            walls = [r[0] for r in runs]
            median = statistics.median(walls)
            spread = (max(walls) - min(walls)) / median * 100 if median else 0
            ratio = ""
            if program == "filecourier" and (case, "base64") in medians:
                ratio = f"{median / medians[(case, 'base64')]:.2f}x base64"
            elif program == "curl" and (case, "filecourier") in medians:
                ratio = f"{median / medians[(case, 'filecourier')]:.1f}x filecourier"
            elif case.endswith("x 1 KiB"):
                one = (f"1 x {size_name(size)}", program)
                if one in medians:
                    ratio = f"{median / medians[one]:.1f}x one file"
            elif case.endswith(("tls", "starttls")):
                plain = (case.rsplit(" ", 1)[0] + " plain", program)
                if plain in medians:
                    ratio = f"{median / medians[plain]:.2f}x plain"
            lines.append((case, program, str(len(runs)), f"{median * 1000:.1f} ms", f"±{spread / 2:.0f}%",
                          f"{size / MIB / median:.0f}" if size else "-",
                          f"{max(r[2] for r in runs) / 1024:.1f} MiB",
                          f"{statistics.median(r[1] for r in runs):.2f}", ratio))
        widths = [max(len(line[i]) for line in lines) for i in range(len(header))]
        for n, line in enumerate(lines):
            print("| " + " | ".join(cell.ljust(w) for cell, w in zip(line, widths)) + " |")
            if n == 0:
                print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
        print("\nmedian: of the wall times; spread: (max - min) / 2 of the median; MiB/s: of file input;"
              " peak RSS: the largest of the runs; CPU s: user + system, median. Every message was"
              " checked by SHA-256 before timing.")
        for note in self.notes:
            print(f"note: {note}.")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", required=True, help="the build folder with filecourier and bench/smtp_sink")
    parser.add_argument("--sizes", default="0,1M,64M,512M", help="file sizes, comma-separated (K, M, G)")
    parser.add_argument("--runs", type=int, default=5, help="timed runs per program and case")
    parser.add_argument("--curl-big-runs", type=int, default=1, help="curl's runs at 256 MiB and more")
    parser.add_argument("--many", type=int, default=10000, help="the count of 1 KiB files in one mail")
    parser.add_argument("--quick", action="store_true", help="1 MiB, 100 small files, 1 run: a smoke test")
    args = parser.parse_args()
    if args.quick:
        args.sizes, args.runs, args.many = "1M", 1, 100
    for tool in ("curl", "openssl", "base64", "/usr/bin/time"):
        if shutil.which(tool) is None:
            raise SystemExit(f"{tool} is needed")
    bench = Bench(args)
    try:
        bench.main()
    finally:
        bench.cleanup()


if __name__ == "__main__":
    main()
