#pragma once

#include <sys/acl.h>
#include <sys/types.h>

#include <memory>
#include <optional>
#include <type_traits>

namespace flipwatch {

// An image's extended access ACL (entries for named users and groups, and
// the mask that bounds them), which its copy takes on, so that the copy
// grants nobody more than the image does.
class CopyAcl {
 public:
  // None: the copy keeps only the entries its permission bits make.
  CopyAcl() = default;

  // The extended access ACL of the open file `fd`, or none when it has only
  // its permission bits (so also on a file system without ACLs). Nothing
  // when it cannot be read.
  static std::optional<CopyAcl> of(int fd);

  bool extended() const { return acl != nullptr; }

  // Gives the open file `fd` this ACL or, for none, the ACL of `mode` alone:
  // that takes away any entry the directory's default ACL gave the file as
  // it was made. A file system without ACLs gave it none and needs nothing.
  // False when that fails.
  bool applyTo(int fd, mode_t mode) const;

 private:
  struct Release {
    void operator()(acl_t owned) const;
  };

  explicit CopyAcl(acl_t owned);

  std::unique_ptr<std::remove_pointer_t<acl_t>, Release> acl;
};

}  // namespace flipwatch
