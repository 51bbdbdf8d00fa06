# SHA-256 of a downloaded package, hashed from a read-only mapping as the
# package download does, against the openssl command, each side a whole child
# process:
#   cmake --build <build> --target run_sha256_bench
add_executable(sha256_bench ${CMAKE_CURRENT_LIST_DIR}/sha256_bench.cpp)
target_link_libraries(sha256_bench PRIVATE Kestrin::foundation)
add_custom_target(run_sha256_bench COMMAND $<TARGET_FILE:sha256_bench> DEPENDS sha256_bench
  USES_TERMINAL)
