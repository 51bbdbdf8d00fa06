# A 256 MiB package whose transfer is cut once at half, installed whole, against the same
# installation uncut: time to installed and bytes on the wire.
#   cmake --build <build> --target run_resume_bench      (as root)
add_custom_target(run_resume_bench
  COMMAND ${CMAKE_COMMAND} -E env
    "TOVI_SEAL=${TOVI_CODESIGN_team_CERT} ${TOVI_CODESIGN_team_KEY} ${TOVI_TEAM_ID}"
    ${CMAKE_CURRENT_LIST_DIR}/resume_bench.sh ${CMAKE_BINARY_DIR} 5 256
  DEPENDS InstallerBundle vendor-sim vendor_sim_product tovi-codesign tovi-sandbox-pkexec
  USES_TERMINAL)
