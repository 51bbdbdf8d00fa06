# A 256 MiB package whose transfer is cut once at half, installed whole, against the same
# installation uncut: time to installed and bytes on the wire.
#   cmake --build <build> --target run_resume_bench      (as root)
add_custom_target(run_resume_bench
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/resume_bench.sh ${CMAKE_BINARY_DIR} 5 256
  DEPENDS InstallerBundle vendor-sim tovi-sandbox-pkexec
  USES_TERMINAL)
