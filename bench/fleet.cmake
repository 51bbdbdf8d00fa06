# The role's own cost: one playbook run installing on three hosts at once against three
# installations by hand, one after the other (see fleet_bench.sh).
#   cmake --build <build> --target run_fleet_bench      (as root)
add_custom_target(run_fleet_bench
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/fleet_bench.sh ${CMAKE_BINARY_DIR} 3
  DEPENDS package vendor-sim vendor_sim_product tovi-sandbox-pkexec
  USES_TERMINAL)
