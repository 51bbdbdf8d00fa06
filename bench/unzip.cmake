# Unpacking with Utilities::Zip against bsdtar and the unzip command, each side
# a whole process: a package of 20 000 small files and one of a single 1 GiB
# file:
#   cmake --build <build> --target run_unzip_bench
add_executable(unzip_bench ${CMAKE_CURRENT_LIST_DIR}/unzip_bench.cpp)
target_link_libraries(unzip_bench PRIVATE Kestrin::foundation)
add_custom_target(run_unzip_bench COMMAND $<TARGET_FILE:unzip_bench> DEPENDS unzip_bench
  USES_TERMINAL)
