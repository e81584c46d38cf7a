"""What one inotify watch costs the kernel. That memory is in slab caches, not in the watcher's RSS:
each watch is one inotify mark, and each watched inode gets one fsnotify mark connector."""

_OBJECTS = ("inotify_inode_mark", "fsnotify_mark_connector")


def bytes_per_watch():
    """Sum of the slab object sizes, or None where /sys/kernel/slab does not show them."""
    total = 0
    for name in _OBJECTS:
        try:
            with open(f"/sys/kernel/slab/{name}/slab_size", encoding="ascii") as size:
                total += int(size.read())
        except (OSError, ValueError):
            return None
    return total
