"""Runs the benchmarks and prints their result tables on standard output.

usage: run.py --flipwatch BIN --minimal-flip BIN [--workdir DIR] [--quick] [all|watcher|flip ...]"""

import argparse
import shutil
import sys
import tempfile
import time

import flip
import stop
import watch_burst
import watch_busy
import watch_churn
import watch_fill
import watch_latency
import watch_mounts
import watch_poll
import watch_slow
import watch_scale
import watch_startup
from config import Config, log
from table import render

_SUITES = {
    "watcher": (watch_latency, watch_burst, watch_fill, watch_busy, watch_slow, watch_churn, watch_startup,
                watch_poll, watch_mounts),
    "flip": (flip,),
    "stop": (stop,),
}
# Single benchmarks, for a quick look at one figure.
_SINGLE = {"latency": watch_latency, "burst": watch_burst, "fill": watch_fill, "busy": watch_busy,
           "churn": watch_churn, "startup": watch_startup, "poll": watch_poll, "mounts": watch_mounts,
           "slow": watch_slow, "scale": watch_scale}


def _arguments():
    parser = argparse.ArgumentParser(description="flipwatch benchmarks")
    parser.add_argument("suites", nargs="*",
                        help="all (the default), watcher, flip, or one of " + ", ".join(_SINGLE))
    parser.add_argument("--flipwatch", required=True)
    parser.add_argument("--minimal-flip", required=True)
    parser.add_argument("--workdir", help="parent of the scratch directory (default: the system's)")
    parser.add_argument("--keep", action="store_true", help="keep the scratch directory")
    parser.add_argument("--quick", action="store_true", help="smaller counts, one repeat: a smoke run")
    args = parser.parse_args()
    unknown = set(args.suites) - {"all", *_SUITES, *_SINGLE}
    if unknown:
        parser.error(f"unknown benchmark {', '.join(sorted(unknown))}")
    return args


def _config(args, scratch):
    config = Config(args.flipwatch, args.minimal_flip, scratch)
    if args.quick:
        config.latency_files, config.idle_s, config.seen_trials = 200, 5.0, 2
        config.busy_files, config.busy_timeout_s = 500, 60.0
        config.repeats = config.flip_repeats = 1
    return config


def _modules(suites):
    names = list(_SUITES) if not suites or "all" in suites else suites
    return [module for name in names for module in _SUITES.get(name, (_SINGLE.get(name),))]


def main():
    args = _arguments()
    scratch = tempfile.mkdtemp(prefix="flipwatch-bench-", dir=args.workdir)
    config = _config(args, scratch)
    began = time.monotonic()
    try:
        for module in _modules(args.suites):
            blocks = module.run(config)
            for block in blocks if isinstance(blocks, list) else [blocks]:
                print(render(block), end="\n\n", flush=True)
    finally:
        if args.keep:
            log(f"scratch kept in {scratch}")
        else:
            shutil.rmtree(scratch, ignore_errors=True)
    log(f"benchmarks took {time.monotonic() - began:.0f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
