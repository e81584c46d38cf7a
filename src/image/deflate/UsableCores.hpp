#pragma once

namespace flipwatch {

// The number of processors this process may run on (its affinity mask, as
// `taskset` or a container's cpuset leaves it), at least 1.
int usableCores();

}  // namespace flipwatch
