# Download of CFWebClient::DownloadToFile against the curl command, over TLS
# from vendor-sim, over plain HTTP and over HTTPS from nginx (sendfile), each side a whole child process. Run it
# in the sandbox, which resolves the vendor host names and trusts the CA:
#   cmake --build <build> --target run_download_bench
pkg_check_modules(BENCH_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
add_executable(download_bench ${CMAKE_CURRENT_LIST_DIR}/download_bench.cpp)
target_link_libraries(download_bench PRIVATE Kestrin::web PkgConfig::BENCH_HTTPLIB)
tovi_use_vendor_sim(download_bench)
target_compile_definitions(download_bench PRIVATE TOVI_BENCH_KEYS_DIR="${TOVI_VENDOR_KEYS_DIR}")
add_custom_target(run_download_bench
  COMMAND ${PROJECT_SOURCE_DIR}/scripts/sandbox --ca ${TOVI_DEV_CA_PEM} -- $<TARGET_FILE:download_bench>
  DEPENDS download_bench vendor-sim
  USES_TERMINAL)
