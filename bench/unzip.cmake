# Unpacking a package of at least 256 MiB in thousands of files with
# Utilities::Zip against the unzip command:
#   cmake --build <build> --target run_unzip_bench
add_executable(unzip_bench ${CMAKE_CURRENT_LIST_DIR}/unzip_bench.cpp)
target_link_libraries(unzip_bench PRIVATE Kestrin::foundation)
add_custom_target(run_unzip_bench COMMAND $<TARGET_FILE:unzip_bench> DEPENDS unzip_bench
  USES_TERMINAL)
