# Fails when a source of src/sandbox, src/image or src/tree includes a header
# of another folder of src/: those modules know only common/ and libraries.
# Run as: cmake -DSOURCE_DIR=<src> -P ModuleIncludes.cmake
set(offending "")
foreach(module sandbox image tree)
  file(GLOB_RECURSE sources ${SOURCE_DIR}/${module}/*.cpp ${SOURCE_DIR}/${module}/*.hpp)
  foreach(source ${sources})
    file(STRINGS ${source} includes REGEX "^#include \"[a-z]+/")
    foreach(line ${includes})
      if(NOT line MATCHES "^#include \"${module}/")
        list(APPEND offending "${source}: ${line}")
      endif()
    endforeach()
  endforeach()
endforeach()
if(offending)
  list(JOIN offending "\n" text)
  message(FATAL_ERROR "includes across modules:\n${text}")
endif()
