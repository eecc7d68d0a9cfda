# Builds each probe of the layering: a file compiled as part of a lower
# library that includes a header of a higher one must fail for want of the
# header, and the control, an include the library may make, must build.
#   cmake -DBUILD_DIR=... -DPROBES="lib:header;..." -DCONTROL=target -P check.cmake
set(failures "")
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} --target ${CONTROL}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  string(APPEND failures "control ${CONTROL} did not build:\n${out}\n")
endif()
foreach(probe ${PROBES})
  string(REPLACE ":" ";" parts "${probe}")
  list(GET parts 0 lib)
  list(GET parts 1 header)
  string(MAKE_C_IDENTIFIER "${probe}" id)
  execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} --target floor_probe_${id}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(rc EQUAL 0)
    string(APPEND failures "${lib} may include ${header}, which sits above it\n")
  elseif(NOT out MATCHES "${header}: No such file or directory")
    string(APPEND failures "${lib} including ${header} failed for another reason:\n${out}\n")
  endif()
endforeach()
if(failures)
  message(FATAL_ERROR "${failures}")
endif()
message(STATUS "every upward include fails to build; the control builds")
