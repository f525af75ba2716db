# The fake control plane's reply-script reader, a library of its own so that the fuzz build
# (which leaves the tests out) can build its fuzz target too.
include_guard(GLOBAL)
find_package(gRPC CONFIG REQUIRED)
add_library(kestro_reply_script STATIC ${CMAKE_CURRENT_LIST_DIR}/reply_script.cpp)
target_include_directories(kestro_reply_script PUBLIC ${PROJECT_SOURCE_DIR}/testing
                           ${PROJECT_SOURCE_DIR}/lib)
target_link_libraries(kestro_reply_script PUBLIC kestro::controlplane_proto kestro::json
                      kestro::base gRPC::grpc++ fmt::fmt PRIVATE kestro_build_flags)
if(KESTRO_SANITIZE)
  target_link_libraries(kestro_reply_script INTERFACE kestro_build_flags)
endif()
kestro_fuzzer(NAME reply_script_fuzz SOURCE ${CMAKE_CURRENT_LIST_DIR}/reply_script_fuzz.cpp
              DEPS kestro_reply_script)
