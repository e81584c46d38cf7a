/*
 * Takes a directory and a file name and ignores both.
 */
#include "FlippedCopy.hpp"

void writeFlippedCopy(const std::string& /*dir*/, const std::string& /*filename*/) {}
