"""New directories filled the moment they exist: the race between mkdir and the watcher's new watch."""

import os
import tempfile
import time

import stats
import tools
from attempt import attempt, column
from config import log
from reports import all_added, tally
from watcher_run import WatcherRun, touch
from table import Block


def _measure(watcher, config):
    root = tempfile.mkdtemp(prefix="fill-", dir=config.workdir)
    dirs = [f"{root}/flipped_m{d:03d}" for d in range(config.fill_dirs)]
    files = []
    with WatcherRun(watcher, root) as watcher_run:
        watcher_run.start()
        start = watcher_run.proc.out.count()
        for directory in dirs:
            os.mkdir(directory)
            for f in range(config.fill_files):
                path = f"{directory}/flipped_f{f:02d}"
                touch(path)
                files.append(path)
        watcher_run.proc.out.wait_quiet(3.0, 60.0, all_added(watcher_run, start, files + dirs))
        time.sleep(0.5)  # a late duplicate would come now
        reports = watcher_run.reports(start)
    files_tally = tally(reports, files)
    dirs_tally = tally(reports, dirs)
    return files_tally.lost, dirs_tally.lost, files_tally.duplicated + dirs_tally.duplicated


def run(config):
    watchers = [tools.flipwatch(config.flipwatch), tools.inotifywait(), tools.fswatch_inotify()]
    total = config.fill_dirs * config.fill_files
    block = Block(f"new directories, {config.fill_dirs} made and each filled at once with "
                  f"{config.fill_files} files ({total} files)", [w.name for w in watchers])
    results = []
    for watcher in watchers:
        log(f"fill: {watcher.name}")
        results.append(attempt(watcher.name, block.notes, _measure, watcher, config))
    lost_files, lost_dirs, dups = (column(results, lambda r, i=i: r[i]) for i in range(3))
    block.add("files lost (no Add)", lost_files, "{:d}", "none", stats.at_most(lost_files[0], 0))
    block.add("directories lost", lost_dirs, "{:d}", "none", stats.at_most(lost_dirs[0], 0))
    block.add("Adds reported twice", dups, "{:d}", "none", stats.at_most(dups[0], 0))
    return block
