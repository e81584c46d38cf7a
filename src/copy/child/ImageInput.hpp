#pragma once

#include <cstdio>
#include <memory>
#include <string>

struct ImageFileCloser {
  void operator()(FILE* file) const;
};
using ImageFile = std::unique_ptr<FILE, ImageFileCloser>;

// Opens `path` for decoding. Null unless it is a regular file that no other
// process has open for writing: a named pipe or a device could block the
// reader for ever, and a file still being written decodes as a damaged image.
ImageFile openImageInput(const std::string& path);
