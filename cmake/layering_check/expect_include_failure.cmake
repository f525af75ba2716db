# cmake -DBUILD_DIR=<build tree> -P expect_include_failure.cmake
# Passes when the include of a component the library depends on builds and the include of one it
# does not depend on fails, on that header not being found and nothing else.

execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} --target layering_allowed_check
                RESULT_VARIABLE allowed_rc OUTPUT_VARIABLE allowed_out ERROR_VARIABLE allowed_out)
if(NOT allowed_rc EQUAL 0)
  message(FATAL_ERROR "The include of a component the library depends on does not build:\n${allowed_out}")
endif()

# The object of the failing variant never exists, so every run compiles it again.
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} --target layering_violation_check
                RESULT_VARIABLE violation_rc OUTPUT_VARIABLE violation_out
                ERROR_VARIABLE violation_out)
if(violation_rc EQUAL 0)
  message(FATAL_ERROR "An include against the layering builds; it must not.")
endif()
if(NOT violation_out MATCHES "proxy/tunnel/connect.hpp: No such file or directory")
  message(FATAL_ERROR "The build failed for another reason:\n${violation_out}")
endif()
string(REGEX MATCHALL "error:" errors "${violation_out}")
list(LENGTH errors error_count)
if(NOT error_count EQUAL 1)
  message(FATAL_ERROR "The build failed for another reason too:\n${violation_out}")
endif()
message(STATUS "An include against the layering fails to build (the header is not found).")
