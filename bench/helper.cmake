# The helper's figures: peer admission of a 7 MB signed program, a request under a flood of
# padded programs, and installing a 290 MiB product; run as root in the sandbox:
#   cmake --build <build> --target run_helper_bench
#   (optionally HELPER_BENCH_ARGS="install --baseline /path/to/another/InstallHelper")
if(COMMAND tovi_use_helper_test_support)
  add_executable(helper_bench_peer ${CMAKE_CURRENT_LIST_DIR}/helper_peer/main.cpp)
  tovi_codesign(helper_bench_peer IDENTITY team)
  add_executable(helper_bench ${CMAKE_CURRENT_LIST_DIR}/helper_bench.cpp)
  tovi_use_helper_test_support(helper_bench)
  target_compile_definitions(helper_bench PRIVATE
    TOVI_BENCH_PEER="$<TARGET_FILE:helper_bench_peer>")
  add_dependencies(helper_bench helper_bench_peer)
  add_custom_target(run_helper_bench
    COMMAND ${PROJECT_SOURCE_DIR}/scripts/sandbox --bind ${PROJECT_BINARY_DIR} --
      $<TARGET_FILE:helper_bench> $ENV{HELPER_BENCH_ARGS}
    DEPENDS helper_bench USES_TERMINAL)
endif()
