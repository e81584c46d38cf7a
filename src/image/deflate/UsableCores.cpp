#include "image/deflate/UsableCores.hpp"

#include <sched.h>

namespace flipwatch {

int usableCores() {
  // One direct sched_getaffinity call on a fixed-size set. A machine with
  // more processors than the set holds answers EINVAL; one core is then
  // assumed, which is slower but never wrong.
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof(allowed), &allowed) != 0) {
    return 1;
  }
  const int count = CPU_COUNT(&allowed);
  return count > 0 ? count : 1;
}

}  // namespace flipwatch
