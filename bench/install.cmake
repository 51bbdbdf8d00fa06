# Whole unattended installations in the sandbox with a 16 MiB and a 256 MiB package (the second
# ten times): wall time less the run's pacing, and the Installer's peak memory.
#   cmake --build <build> --target run_install_bench      (as root)
add_custom_target(run_install_bench
  COMMAND ${CMAKE_COMMAND} -E env
    "TOVI_SEAL=${TOVI_CODESIGN_team_CERT} ${TOVI_CODESIGN_team_KEY} ${TOVI_TEAM_ID}"
    ${CMAKE_CURRENT_LIST_DIR}/install_bench.sh ${CMAKE_BINARY_DIR} 10 16 256
  DEPENDS InstallerBundle vendor-sim vendor_sim_product tovi-codesign tovi-sandbox-pkexec
  USES_TERMINAL)
