#include "tree/WriterCheck.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <csignal>
#include <utility>

namespace flipwatch {

namespace {

bool isRegularFile(int fd) {
  struct stat status {};
  return ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
}

}  // namespace

// A read lease is refused with EAGAIN while any process has the file open for
// writing. The lease is given back at once; taking it is only the question,
// and one that cannot be given back counts as a writer, since holding it
// would stall a writer that opens the file. The caller ignores SIGIO, which
// would otherwise end the process should a writer open the file inside that
// window. Where leases are not granted at all there is no answer, and the
// file is decoded as it is.
InputStatus writersOfRegularFile(int fd) {
  if (::fcntl(fd, F_SETLEASE, F_RDLCK) != 0) {
    return errno == EAGAIN ? InputStatus::BeingWritten : InputStatus::WritersUnknown;
  }
  return ::fcntl(fd, F_SETLEASE, F_UNLCK) == 0 ? InputStatus::NoWriter : InputStatus::BeingWritten;
}

bool ignoreLeaseBreaks() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  return ::sigaction(SIGIO, &ignore, nullptr) == 0;
}

ImageInput checkForWriters(UniqueFd fd) {
  if (!fd.valid()) {
    return {};
  }
  if (!isRegularFile(fd.get())) {
    return {InputStatus::NotRegularFile, {}};
  }
  const InputStatus status = writersOfRegularFile(fd.get());
  if (status == InputStatus::BeingWritten) {
    return {status, {}};
  }
  return {status, std::move(fd)};
}

}  // namespace flipwatch
