/*
 * Reads the access ACL of one descriptor and sets it, or one built from mode bits, on another,
 * with each ACL freed by the handle that owns it.
 */
#include "tree/CopyAcl.hpp"

#include <acl/libacl.h>

#include <cerrno>

namespace flipwatch {

namespace {

bool isUnsupported(int error) { return error == ENOTSUP || error == EOPNOTSUPP; }

}  // namespace

void CopyAcl::Release::operator()(acl_t owned) const { (void)acl_free(owned); }

CopyAcl::CopyAcl(acl_t owned) : acl(owned) {}

std::optional<CopyAcl> CopyAcl::of(int fd) {
  acl_t read = acl_get_fd(fd);
  if (read == nullptr) {
    return isUnsupported(errno) ? std::optional<CopyAcl>(CopyAcl()) : std::nullopt;
  }
  // Takes ownership before the checks below, so that each later return frees the ACL.
  CopyAcl found(read);
  // 0: only the entries of the permission bits; 1: extended.
  const int equivalence = acl_equiv_mode(read, nullptr);
  if (equivalence < 0) {
    return std::nullopt;
  }
  return equivalence == 0 ? CopyAcl() : std::move(found);
}

bool CopyAcl::applyTo(int fd, mode_t mode) const {
  if (acl) {
    // ENOTSUPP is a failure here, unlike below: the copy would lack the entries it was to carry.
    return acl_set_fd(fd, acl.get()) == 0;
  }
  const CopyAcl minimal(acl_from_mode(mode));
  if (!minimal.acl) {
    return false;
  }
  return acl_set_fd(fd, minimal.acl.get()) == 0 || isUnsupported(errno);
}

}  // namespace flipwatch
