"""Churn: `git gc --aggressive` on a repository of 300 commits inside the watched tree writes, renames
and removes many short-lived files, some still open when they are reported. A file made right after
the gc ends shows how far the reports have fallen behind."""

import os
import shutil
import subprocess
import tempfile
import time

import stats
import tools
from attempt import attempt, column
from config import log
from table import Block
from watcher_run import WatcherRun

_COMMITS = 300
_GIT = ["git", "-c", "user.name=Bench", "-c", "user.email=bench@localhost", "-c", "gc.auto=0"]


def _unpack(path):
    """Turns the repository's packs into loose objects, as 300 commits made one by one leave them."""
    pack_dir = f"{path}/.git/objects/pack"
    for name in os.listdir(pack_dir):
        if name.endswith(".pack"):
            pack = f"{pack_dir}/{name}"
            with open(pack, "rb") as packed:
                data = packed.read()
            for other in os.listdir(pack_dir):
                if other.startswith(name[:-len(".pack")]):
                    os.unlink(f"{pack_dir}/{other}")
            subprocess.run(_GIT + ["-C", path, "unpack-objects", "-q"], input=data, check=True)


def _make_repository(path):
    """300 commits, each changing a few files, written with fast-import so that making them is quick,
    then unpacked into loose objects, which the gc packs and removes."""
    os.makedirs(path)
    subprocess.run(_GIT + ["init", "-q", path], check=True)
    stream = []
    for number in range(_COMMITS):
        stream.append(f"commit refs/heads/main\ncommitter Bench <bench@localhost> {1700000000 + number} +0000\n")
        message = f"change {number}\n"
        stream.append(f"data {len(message)}\n{message}")
        for file_number in range(3):
            body = "".join(f"line {line} of file {file_number} in change {number}\n" for line in range(40))
            stream.append(f"M 644 inline src/file{(number + file_number) % 50:02d}.txt\ndata {len(body)}\n{body}\n")
    subprocess.run(_GIT + ["-C", path, "fast-import", "--quiet"], input="".join(stream).encode(), check=True)
    subprocess.run(_GIT + ["-C", path, "checkout", "-q", "main"], check=True)
    _unpack(path)


def _measure(watcher, config, source_repository):
    root = tempfile.mkdtemp(prefix="churn-", dir=config.workdir)
    watched = f"{root}/watched"
    try:
        os.mkdir(watched)
        shutil.copytree(source_repository, f"{watched}/repo", symlinks=True)
        with WatcherRun(watcher, watched) as watcher_run:
            watcher_run.start()
            start = watcher_run.proc.out.count()
            subprocess.run(_GIT + ["-C", f"{watched}/repo", "gc", "--aggressive", "--quiet"], check=True)
            made = time.monotonic_ns()
            marker = f"{watched}/after-gc.txt"
            with open(marker, "w", encoding="ascii") as after:
                after.write("made right after the gc\n")
            _, reported = watcher_run.wait_add(marker, start, config.busy_timeout_s)
            lines = len(watcher_run.reports(start))
    finally:
        shutil.rmtree(root, ignore_errors=True)
    return (None if reported is None else (reported - made) / 1e6), lines


def _repeated(watcher, config, source_repository):
    results = []
    for repeat in range(config.repeats):
        log(f"churn: {watcher.name} run {repeat + 1}/{config.repeats}")
        results.append(_measure(watcher, config, source_repository))
        if results[-1][0] is None:
            break
    reported = [r[0] for r in results if r[0] is not None]
    return (stats.median(reported) if reported else None), stats.median([r[1] for r in results])


def run(config):
    watchers = [tools.flipwatch(config.flipwatch), tools.inotifywait(), tools.flipwatch_generic(config.flipwatch)]
    block = Block(f"churn: git gc --aggressive on {_COMMITS} commits inside the tree", [w.name for w in watchers])
    source_repository = os.path.join(config.workdir, "churn-repository")
    log("churn: making the repository")
    if not os.path.isdir(source_repository):
        _make_repository(source_repository)
    results = [attempt(w.name, block.notes, _repeated, w, config, source_repository) for w in watchers]
    reported = column(results, lambda r: r[0])
    block.add("ms from a file made after the gc to its report line", reported, "{:.1f}", "<= 200",
              stats.at_most(reported[0], 200))
    block.add("change lines reported from the start of the gc", column(results, lambda r: r[1]), "{:.0f}")
    block.notes.append(f"Medians of {config.repeats} runs. The repository ({_COMMITS} commits of 3 files each) "
                       "is copied into the watched tree before the watcher starts; the file is written and "
                       "closed the moment `git gc` returns. inotifywait only reports; the last column is "
                       "flipwatch with its generic backend.")
    return block
