#include "copy/child/ImageInput.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

namespace {

bool isRegularFile(int fd) {
  struct stat status {};
  return ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
}

// A read lease is refused with EAGAIN while any process has the file open for
// writing. The lease is given back at once; taking it is only the question.
// The caller ignores SIGIO, which would otherwise end the process should a
// writer open the file inside that window. Where leases are not granted at
// all (EACCES for a file of another owner, EINVAL on a file system without
// them) there is no answer, and the file is decoded as it is.
bool mayHaveWriter(int fd) {
  if (::fcntl(fd, F_SETLEASE, F_RDLCK) != 0) {
    return errno == EAGAIN;
  }
  return ::fcntl(fd, F_SETLEASE, F_UNLCK) != 0;
}

}  // namespace

void ImageFileCloser::operator()(FILE* file) const {
  // Read only: a failed close loses nothing.
  (void)std::fclose(file);
}

ImageFile imageInputFrom(UniqueFd fd) {
  if (!fd.valid() || !isRegularFile(fd.get()) || mayHaveWriter(fd.get())) {
    return nullptr;
  }
  ImageFile file(::fdopen(fd.get(), "rb"));
  if (file) {
    (void)fd.release();
  }
  return file;
}
