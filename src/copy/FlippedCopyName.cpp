/*
 * Assembles the path as text without touching the disk, so a non-empty dir must already end with
 * "/".
 */
#include "copy/FlippedCopyName.hpp"

std::string flippedCopyPath(const std::string& dir, const std::string& filename) {
  constexpr size_t replacedTail = 3;
  const std::string stem =
      filename.size() < replacedTail ? filename : filename.substr(0, filename.size() - replacedTail);
  return dir + "flipped_" + stem + "png";
}
