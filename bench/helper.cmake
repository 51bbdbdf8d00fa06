# The helper's figures: peer admission of a 7 MB signed program, a request under a flood of
# padded programs, and installing a 290 MiB product; run as root in the sandbox:
#   cmake --build <build> --target run_helper_bench
#   (optionally HELPER_BENCH_ARGS="install --baseline /path/to/another/InstallHelper")
if(TARGET helper_test_client_team)
  add_executable(helper_bench_peer ${CMAKE_CURRENT_LIST_DIR}/helper_peer/main.cpp)
  tovi_codesign(helper_bench_peer IDENTITY team)
  add_executable(helper_bench ${CMAKE_CURRENT_LIST_DIR}/helper_bench.cpp
    ${PROJECT_SOURCE_DIR}/helper/tests/helper_test_support_linux.cpp)
  target_include_directories(helper_bench PRIVATE ${PROJECT_SOURCE_DIR}/helper/tests)
  target_link_libraries(helper_bench PRIVATE Kestrin::helper Kestrin::sandbox_testing Boost::filesystem)
  target_compile_definitions(helper_bench PRIVATE
    TOVI_BENCH_PEER="$<TARGET_FILE:helper_bench_peer>"
    TOVI_HELPER_PATH="$<TARGET_FILE:InstallHelper>"
    TOVI_TEST_CLIENT="$<TARGET_FILE:helper_test_client_team>"
    TOVI_TEST_CLIENT_OTHER_TEAM="$<TARGET_FILE:helper_test_client_other>"
    TOVI_TEST_CLIENT_UNSIGNED="$<TARGET_FILE:helper_test_client_unsigned>"
    TOVI_TEST_PROGRAM_TEAM="$<TARGET_FILE:helper_test_program_team>"
    TOVI_TEST_PROGRAM_OTHER_TEAM="$<TARGET_FILE:helper_test_program_other>"
    TOVI_TEST_PROGRAM_ROGUE="$<TARGET_FILE:helper_test_program_rogue>"
    TOVI_TEST_PROGRAM_UNSIGNED="$<TARGET_FILE:helper_test_program_unsigned>"
    TOVI_TEST_PRELOAD_LIBRARY="$<TARGET_FILE:helper_test_preload>")
  add_dependencies(helper_bench helper_bench_peer InstallHelper helper_test_client_team
    helper_test_client_unsigned helper_test_program_team)
  add_custom_target(run_helper_bench
    COMMAND ${PROJECT_SOURCE_DIR}/scripts/sandbox --bind ${PROJECT_BINARY_DIR} --
      $<TARGET_FILE:helper_bench> $ENV{HELPER_BENCH_ARGS}
    DEPENDS helper_bench USES_TERMINAL)
endif()
