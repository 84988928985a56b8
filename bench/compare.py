#!/usr/bin/python3
"""Times filecourier beside curl's MIME upload and coreutils base64 in one run.

Run through bench/compare.sh, which builds the programs first. Every program
mails the same random files to bench/smtp_sink on 127.0.0.1; before any
timing, one message of each program is dumped by the sink and its
attachments decoded and compared by SHA-256 with the files, so a fast wrong
answer fails the run. Then each program runs several times, each file read
into the page cache right before, and one table shows the medians; a note
says what the system calls that each of the many small files needs take
alone (bench/file_calls), the floor under their cost.

With --scaling it measures instead what a file costs filecourier as folders
grow: 1,000, 10,000 and 100,000 files of 100 B, with and without a journal,
and with a 25 MB max_mail_size (wall time, time per mailed file, peak RSS and
its growth per file, fsync calls per pass); 100,000 files listed of which a
filter selects 10,000; 100,000 files of 1 KiB with a 25 MB limit, mailed and
deleted in one pass under a descriptor limit of 1024 (with the peak of open
descriptors); and 10,000 files of 1 KiB beside one file of 10,000 KiB, with what the system
calls each of those files needs take alone (bench/file_calls).
"""

import argparse
import binascii
import hashlib
import json
import os
import re
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

MIB = 1 << 20
SCALING_COUNTS = (1000, 10000, 100000)
SCALING_MAX = max(SCALING_COUNTS)
MAIL_LIMIT = 25_000_000  # files.max_mail_size of the rows that name a limit
ONE_PASS_NOFILE = 1024   # the descriptor limit of the one-pass row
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


def raise_open_file_limit():
    """Lets the program hold as many files open as the system allows: the
    pass keeps every selected file open until the server has the mail."""
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    for wanted in (SCALING_MAX + 1000, hard):
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, max(wanted, hard)))
            return
        except (ValueError, OSError):
            continue  # raising the hard limit needs CAP_SYS_RESOURCE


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
    def commands(self, program, folder, paths, transport, port, files=None):
        if program == "filecourier":
            config = os.path.join(self.work, "config.json")
            with open(config, "w") as f:
                json.dump({
                    "smtp": {"host": "127.0.0.1", "port": port, "ssl": transport == "tls",
                             "tls": transport == "starttls", "username": USER, "password": PASSWORD},
                    "mail": {"from": FROM, "to": [TO], "subject": "bench"},
                    "files": {"source": folder, **(files or {})},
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

    def run(self, command, prefix=()):
        """Runs `command` once (after `prefix`, such as strace); returns wall
        s, CPU s and peak RSS KiB. Its output stays in program.log."""
        stats = os.path.join(self.work, "time.txt")
        env = dict(os.environ, SSL_CERT_FILE=os.path.join(self.work, "cert.pem"))
        with open(os.path.join(self.work, "program.log"), "w") as log:
            start = time.perf_counter()
            done = subprocess.run(["/usr/bin/time", "-f", "%U %S %M", "-o", stats, *prefix] + command,
                                  stdout=log, stderr=log, env=env, preexec_fn=raise_open_file_limit)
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

    def folder_with(self, name, sizes, name_of=None):
        folder = os.path.join(self.work, name)
        os.mkdir(folder)
        paths = []
        for i, size in enumerate(sizes):
            entry = name_of(i) if name_of else f"f{i:06d}.bin" if len(sizes) > 1 else "data.bin"
            path = os.path.join(folder, entry)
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
        self.many_and_one()
        self.print_table()

    def scaling(self):
        """The per-file table: see the module's text."""
        sink = Sink(self.build, self.work, "plain")
        os.mkdir(os.path.join(self.work, "state"))
        lines = [("case", "journal", "files mailed", "median", "per file", "peak RSS", "RSS/file",
                  "fsync/pass")]
        limit = {"max_mail_size": MAIL_LIMIT}
        try:
            previous = {}  # the last row of each kind: files mailed and peak RSS
            for count in SCALING_COUNTS:
                folder, paths = self.folder_with(f"scale-{count}", [100] * count)
                self.check_scaling(folder, paths)
                for kind, files in (("", {}), ("", {"journal": os.path.join(self.work, "state", str(count))}),
                                    (", 25 MB limit", limit)):
                    cells, mailed, rss = self.scaling_row(f"{count:,} x 100 B{kind}", folder, sink.port, files)
                    key = (kind, "journal" in files)
                    # What one more selected file costs: the growth of the
                    # peak over that of the files mailed since the row before.
                    if key in previous and mailed > previous[key][0]:
                        grown = (rss - previous[key][1]) * 1024 / (mailed - previous[key][0])
                        cells = cells[:6] + (f"{grown:.0f} B",) + cells[6:]
                    else:
                        cells = cells[:6] + ("-",) + cells[6:]
                    previous[key] = (mailed, rss)
                    lines.append(cells)
                shutil.rmtree(folder)
            folder, _ = self.folder_with("filtered", [100] * SCALING_MAX,
                                         name_of=lambda i: f"f{i:06d}.{'pick' if i % 10 == 0 else 'skip'}")
            cells, _, _ = self.scaling_row(f"{SCALING_MAX:,} listed, 1 in 10 selected", folder,
                                           sink.port, {"source_regex": r"\.pick$"})
            lines.append(cells[:6] + ("-",) + cells[6:])
            shutil.rmtree(folder)
            one_pass, note = self.one_pass_row(sink.port)
            lines.append(one_pass)
        finally:
            sink.stop()
        print_lines(lines)
        print("\nmedian: of the wall times; per file: the median over the files mailed; RSS/file: the"
              " growth of the peak RSS per file mailed since the row above of the same kind; fsync/pass:"
              " fsync and fdatasync calls of one pass under strace, after a pass that made the journal.")
        print(f"note: {note}")
        _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if hard < SCALING_MAX + 100:
            print(f"note: the descriptor limit is {hard} here and cannot be raised (no CAP_SYS_RESOURCE):"
                  " without max_mail_size a pass takes only as many files as it can hold open, the rest"
                  " wait for the next pass.")
        self.rows = []
        self.many_and_one()
        print()
        self.print_table()

    def many_and_one(self):
        """Mails `--many` files of 1 KiB, then the same bytes in one file:
        what the many files cost beyond it. Notes what the system calls
        that each file needs take alone (bench/file_calls)."""
        count = self.args.many
        folder, paths = self.folder_with("many", [1024] * count)
        self.case(f"{count} x 1 KiB", folder, paths, "plain", ["filecourier"], count * 1024)
        done = subprocess.run([os.path.join(self.build, "bench", "file_calls"), folder],
                              capture_output=True, text=True, preexec_fn=raise_open_file_limit)
        if done.returncode != 0:
            raise SystemExit(f"file_calls failed: {done.stderr}")
        calls = float(done.stdout.split()[3])
        shutil.rmtree(folder)
        folder, paths = self.folder_with("one", [count * 1024])
        self.case(f"1 x {size_name(count * 1024)}", folder, paths, "plain", ["filecourier"], count * 1024)
        shutil.rmtree(folder)
        self.notes.append(
            f"the system calls that each of the {count} x 1 KiB files needs (open, fstat, read, fstat;"
            f" then one close_range), made alone by bench/file_calls: {calls:.1f} ms, {calls / count * 1000:.2f}"
            " µs a file")

    def one_pass_row(self, port):
        """100,000 files of 1 KiB with a 25 MB limit, under a descriptor limit
        of ONE_PASS_NOFILE: one pass must mail and delete every one. Returns
        the row and a note with the peak of open descriptors."""
        folder, _ = self.folder_with("one-pass", [1024] * SCALING_MAX)
        command = self.commands("filecourier", folder, None, "plain", port,
                                {"max_mail_size": MAIL_LIMIT, "delete_source_files": True})
        wall, rss, peak = self.run_sampled(command, ONE_PASS_NOFILE)
        with open(os.path.join(self.work, "program.log")) as f:
            accepted = [int(n) for n in re.findall(r"Mail \d+ of \d+ accepted: (\d+) files", f.read())]
        left = os.listdir(folder)
        if sum(accepted) != SCALING_MAX or left:
            raise SystemExit(f"one pass of {SCALING_MAX} files: {sum(accepted)} mailed, {len(left)} left")
        shutil.rmtree(folder)
        row = (f"{SCALING_MAX:,} x 1 KiB, 25 MB limit, one pass", "no", f"{SCALING_MAX:,}",
               f"{wall * 1000:.0f} ms", f"{wall / SCALING_MAX * 1e6:.1f} µs", f"{rss / 1024:.1f} MiB",
               "-", "-")
        note = (f"{SCALING_MAX:,} x 1 KiB, 25 MB limit: one pass under `ulimit -Hn {ONE_PASS_NOFILE}` mailed"
                f" them in {len(accepted)} mails (at most {max(accepted):,} files each) and deleted every"
                f" one; peak open descriptors {peak} (sampled every millisecond).")
        return row, note

    def run_sampled(self, command, nofile):
        """Runs `command` once with the descriptor limit `nofile`, counting its
        open descriptors every millisecond; returns wall s, peak RSS KiB and
        the most descriptors seen open at once."""
        def limit():
            # The hard limit too: the program raises its soft limit to it.
            resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))

        env = dict(os.environ, SSL_CERT_FILE=os.path.join(self.work, "cert.pem"))
        peak = 0
        with open(os.path.join(self.work, "program.log"), "w") as log:
            start = time.perf_counter()
            process = subprocess.Popen(command, stdout=log, stderr=log, env=env, preexec_fn=limit)
            while True:
                pid, status, usage = os.wait4(process.pid, os.WNOHANG)
                if pid:
                    break
                try:
                    peak = max(peak, len(os.listdir(f"/proc/{process.pid}/fd")))
                except OSError:
                    pass
                time.sleep(0.001)
            wall = time.perf_counter() - start
        process.returncode = os.waitstatus_to_exitcode(status)
        if process.returncode != 0:
            with open(os.path.join(self.work, "program.log")) as log:
                raise SystemExit(f"{command[0]} failed ({process.returncode}):\n{log.read()[-2000:]}")
        return wall, usage.ru_maxrss, peak

    def check_scaling(self, folder, paths):
        """Fails unless one pass over `folder` mails files of `paths`, whole,
        as many as its descriptor limit lets it take."""
        dump = os.path.join(self.work, "dump.eml")
        sink = Sink(self.build, self.work, "plain", dump)
        try:
            self.run(self.commands("filecourier", folder, paths, "plain", sink.port))
        finally:
            sink.stop()
        got = attachment_digests(dump)
        os.remove(dump)
        expected = {sha256_of(p) for p in paths}
        if len(got) != self.mailed(len(paths)) or not set(got) <= expected:
            raise SystemExit(f"{len(paths)} files: {len(got)} parts arrived, not all of them whole")

    def mailed(self, count):
        """Returns how many of `count` selected files the last pass mailed:
        past its descriptor limit it says how many it left."""
        with open(os.path.join(self.work, "program.log")) as f:
            left = re.search(r"Open-file limit reached: (\d+) matching", f.read())
        return count - int(left.group(1)) if left else count

    def scaling_row(self, name, folder, port, files):
        selected = sum(1 for entry in os.listdir(folder)
                       if re.search(files.get("source_regex", ""), entry))
        command = self.commands("filecourier", folder, None, "plain", port, files)
        fsyncs = os.path.join(self.work, "fsync.txt")
        self.run(command)  # makes the journal: the counted pass is a usual one
        self.run(command, ["strace", "-f", "-c", "-e", "trace=fsync,fdatasync", "-o", fsyncs])
        with open(fsyncs) as f:
            calls = sum(int(line.split()[3]) for line in f
                        if line.split()[-1:] in (["fsync"], ["fdatasync"]))
        results = []
        for _ in range(self.args.runs):
            warm(os.path.join(folder, entry) for entry in os.listdir(folder))
            results.append(self.run(command))
        mailed = self.mailed(selected)
        wall = statistics.median(r[0] for r in results)
        rss = max(r[2] for r in results)
        return ((name, "yes" if files.get("journal") else "no", f"{mailed:,}", f"{wall * 1000:.0f} ms",
                 f"{wall / mailed * 1e6:.1f} µs", f"{rss / 1024:.1f} MiB", str(calls)), mailed, rss)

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
        print_lines(lines)
        print("\nmedian: of the wall times; spread: (max - min) / 2 of the median; MiB/s: of file input;"
              " peak RSS: the largest of the runs; CPU s: user + system, median. Every message was"
              " checked by SHA-256 before timing.")
        for note in self.notes:
            print(f"note: {note}.")


def print_lines(lines):
    """Prints rows of cells as a Markdown table; the first row is its header."""
    widths = [max(len(line[i]) for line in lines) for i in range(len(lines[0]))]
    for n, line in enumerate(lines):
        print("| " + " | ".join(cell.ljust(w) for cell, w in zip(line, widths)) + " |")
        if n == 0:
            print("|" + "|".join("-" * (w + 2) for w in widths) + "|")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", required=True, help="the build folder with filecourier and bench/smtp_sink")
    parser.add_argument("--sizes", default="0,1M,64M,512M", help="file sizes, comma-separated (K, M, G)")
    parser.add_argument("--runs", type=int, default=5, help="timed runs per program and case")
    parser.add_argument("--curl-big-runs", type=int, default=1, help="curl's runs at 256 MiB and more")
    parser.add_argument("--many", type=int, default=10000, help="the count of 1 KiB files in one mail")
    parser.add_argument("--quick", action="store_true", help="1 MiB, 100 small files, 1 run: a smoke test")
    parser.add_argument("--scaling", action="store_true",
                        help="the per-file table: 1,000 to 100,000 files, with and without a journal")
    args = parser.parse_args()
    if args.quick:
        args.sizes, args.runs, args.many = "1M", 1, 100
    tools = ("openssl", "strace", "/usr/bin/time") if args.scaling else \
        ("curl", "openssl", "base64", "/usr/bin/time")
    for tool in tools:
        if shutil.which(tool) is None:
            raise SystemExit(f"{tool} is needed")
    bench = Bench(args)
    try:
        if args.scaling:
            bench.scaling()
        else:
            bench.main()
    finally:
        bench.cleanup()


if __name__ == "__main__":
    main()
