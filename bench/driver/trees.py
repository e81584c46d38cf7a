"""A large tree for the start-up and polling benchmarks: `dirs` directories below the root in two
levels, `files` files spread evenly over them."""

import os

from watcher_run import touch


def build(root, top, dirs, files):
    """Creates the tree under root (which must exist); returns the list of its directories."""
    directories = []
    per_top = dirs // top
    for a in range(top):
        upper = f"{root}/flipped_t{a:03d}"
        os.mkdir(upper)
        directories.append(upper)
        for b in range(per_top - 1):
            lower = f"{upper}/flipped_u{b:03d}"
            os.mkdir(lower)
            directories.append(lower)
    for n in range(files):
        touch(f"{directories[n % len(directories)]}/flipped_f{n:06d}")
    return directories
