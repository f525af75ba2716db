# cmake -DBUILD_DIR=<build tree> -P expect_build_failure.cmake
# Passes when the used-values variant builds and the dropped-values variant fails with the
# nodiscard warning of `kestro::Result` (turned into an error), once for each dropped call.

execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} --target used_result_check
                RESULT_VARIABLE used_rc OUTPUT_VARIABLE used_out ERROR_VARIABLE used_out)
if(NOT used_rc EQUAL 0)
  message(FATAL_ERROR "The variant that uses every Result does not build:\n${used_out}")
endif()

# The object of the failing variant never exists, so every run compiles it again.
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} --target dropped_result_check
                RESULT_VARIABLE dropped_rc OUTPUT_VARIABLE dropped_out ERROR_VARIABLE dropped_out)
if(dropped_rc EQUAL 0)
  message(FATAL_ERROR "Dropping a Result of the control-plane client builds; it must not.")
endif()
# Brackets would join the matches into one list element: they become parentheses first. The
# quotes around the type are the compiler's locale's: matched as any bytes but a space.
string(REPLACE "[" "(" dropped_out "${dropped_out}")
string(REPLACE "]" ")" dropped_out "${dropped_out}")
string(REGEX MATCHALL "ignoring returned value of type [^ ]*kestro::Result<[^\n]*-Werror=unused-result"
       dropped_calls "${dropped_out}")
list(LENGTH dropped_calls count)
if(NOT count EQUAL 3)
  message(FATAL_ERROR
          "Expected the build to fail on the 3 dropped Results alone, found ${count}:\n${dropped_out}")
endif()
string(REGEX MATCHALL "error:" errors "${dropped_out}")
list(LENGTH errors error_count)
if(NOT error_count EQUAL 3)
  message(FATAL_ERROR "The build failed for another reason too:\n${dropped_out}")
endif()
message(STATUS "Dropping a Result fails the build with the nodiscard warning (${count} calls).")
