#pragma once

#include <cstdio>
#include <memory>

#include "UniqueFd.hpp"

struct ImageFileCloser {
  void operator()(FILE* file) const;
};
using ImageFile = std::unique_ptr<FILE, ImageFileCloser>;

// The input the program opened for decoding, as a stream. Null unless it is
// a regular file that no other process has open for writing: a file still
// being written decodes as a damaged image.
ImageFile imageInputFrom(UniqueFd fd);
