"""A watched process: its output lines stamped with the time they were read, and its /proc figures."""

import os
import signal
import subprocess
import threading
import time


class LineLog:
    """Lines read from one pipe, each with the CLOCK_MONOTONIC time (ns) at which read() returned it."""

    def __init__(self, stream):
        self._fd = stream.fileno()
        self._stream = stream
        self.lines = []
        self._cond = threading.Condition()
        self._closed = False
        self._thread = threading.Thread(target=self._pump, daemon=True)
        self._thread.start()

    def _pump(self):
        pending = b""
        while True:
            try:
                chunk = os.read(self._fd, 1 << 16)
            except OSError:
                chunk = b""
            stamp = time.monotonic_ns()
            if not chunk:
                break
            pending += chunk
            *complete, pending = pending.split(b"\n")
            if complete:
                with self._cond:
                    # A terminal ends each line with "\r\n" (ONLCR).
                    self.lines.extend((stamp, line.removesuffix(b"\r").decode("utf-8", "replace"))
                                      for line in complete)
                    self._cond.notify_all()
        with self._cond:
            self._closed = True
            self._cond.notify_all()

    def wait_for(self, predicate, start, timeout):
        """Index and stamp of the first line at or after `start` for which predicate(text) holds.

        Returns (None, None) when the timeout passes or the pipe closes first."""
        deadline = time.monotonic() + timeout
        index = start
        with self._cond:
            while True:
                while index < len(self.lines):
                    stamp, text = self.lines[index]
                    if predicate(text):
                        return index, stamp
                    index += 1
                left = deadline - time.monotonic()
                if self._closed or left <= 0:
                    return None, None
                self._cond.wait(left)

    def wait_quiet(self, quiet_s, limit_s, done=None):
        """Waits until no line has arrived for quiet_s seconds, done() holds, or limit_s passes."""
        deadline = time.monotonic() + limit_s
        with self._cond:
            while True:
                count = len(self.lines)
                if done is not None and done():
                    return
                left = deadline - time.monotonic()
                if left <= 0 or self._closed:
                    return
                self._cond.wait(min(quiet_s, left))
                if len(self.lines) == count:
                    return

    def count(self):
        with self._cond:
            return len(self.lines)

    def snapshot(self, start=0):
        with self._cond:
            return self.lines[start:]

    def join(self):
        self._thread.join(timeout=10)
        self._stream.close()


class WatchedProcess:
    """A child process with both output streams read continuously, so it never blocks on a full pipe.

    With terminal=True its standard output is a pseudo-terminal instead of a pipe, as when it runs in a
    terminal window: programs buffer their output by line there, and the kernel's terminal layer sits
    between their write() and the reader."""

    def __init__(self, argv, terminal=False):
        self.argv = argv
        self.spawned_ns = time.monotonic_ns()
        if terminal:
            controller, terminal_end = os.openpty()
            try:
                self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=terminal_end,
                                             stderr=subprocess.PIPE, bufsize=0)
            finally:
                os.close(terminal_end)
            out_stream = os.fdopen(controller, "rb", buffering=0)
        else:
            self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                         stderr=subprocess.PIPE, bufsize=0)
            out_stream = self.proc.stdout
        self.pid = self.proc.pid
        self.out = LineLog(out_stream)
        self.err = LineLog(self.proc.stderr)

    def status_kib(self, field):
        """A field of /proc/PID/status in KiB, e.g. VmHWM (peak resident set) or VmRSS."""
        with open(f"/proc/{self.pid}/status", encoding="ascii") as status:
            for line in status:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
        return None

    def cpu_ticks(self):
        """User plus system time of all threads, in clock ticks."""
        with open(f"/proc/{self.pid}/stat", encoding="ascii") as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])

    def inotify_watch_count(self):
        """Number of inotify watches the process holds, summed over its inotify descriptors."""
        total = 0
        fd_dir = f"/proc/{self.pid}/fd"
        for name in os.listdir(fd_dir):
            try:
                target = os.readlink(f"{fd_dir}/{name}")
            except OSError:
                continue
            if target != "anon_inode:inotify":
                continue
            with open(f"/proc/{self.pid}/fdinfo/{name}", encoding="ascii") as info:
                total += sum(1 for line in info if line.startswith("inotify wd:"))
        return total

    def alive(self):
        return self.proc.poll() is None

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.out.join()
        self.err.join()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
