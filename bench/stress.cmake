# Thirty whole unattended installations while two busy processes per core load the machine: how
# many failed, and why (the Installer's and the helper's logs of each failure are kept); every
# third run with a fault injected, and how many of the run's invariants it broke.
#   cmake --build <build> --target run_install_stress      (as root)
#   bench/install_stress.sh <build> [RUNS] [BUSY_PER_CORE]
add_custom_target(run_install_stress
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/install_stress.sh ${CMAKE_BINARY_DIR} 30 2
  DEPENDS InstallerBundle vendor-sim tovi-sandbox-pkexec
  USES_TERMINAL)
