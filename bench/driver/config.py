"""Settings shared by the benchmarks, and progress messages (on standard error, so that standard
output carries only the result tables)."""

import sys
from dataclasses import dataclass


@dataclass
class Config:
    flipwatch: str
    minimal_flip: str
    workdir: str
    latency_files: int = 2000
    latency_gap_s: float = 0.001
    burst_dirs: int = 100
    burst_files: int = 20000
    fill_dirs: int = 100
    fill_files: int = 50
    tree_top: int = 100
    tree_dirs: int = 10000
    tree_files: int = 100000
    busy_files: int = 5000
    busy_timeout_s: float = 120.0
    idle_s: float = 20.0
    seen_trials: int = 5
    repeats: int = 3
    flip_repeats: int = 5


def log(message):
    print(message, file=sys.stderr, flush=True)
