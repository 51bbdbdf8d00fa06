# The signature trailer, CMS parser and verifier against file bytes: whole files, and valid
# framing around mutated signatures, certificates and timestamp tokens, seeded with this build's
# identities and its development time-stamping authority.
set(codesign_seeds ${CMAKE_CURRENT_BINARY_DIR}/codesign_seeds)
add_executable(codesign_fuzz_seeds ${CMAKE_CURRENT_SOURCE_DIR}/codesign_fuzz_seeds.cpp)
target_link_libraries(codesign_fuzz_seeds PRIVATE Kestrin::codesign)
set(seed_identities)
foreach(identity team other platform rogue)
  list(APPEND seed_identities
    "${identity}=${TOVI_CODESIGN_${identity}_CERT},${TOVI_CODESIGN_${identity}_KEY}")
endforeach()
add_custom_command(OUTPUT ${codesign_seeds}/team
  COMMAND ${CMAKE_COMMAND} -E make_directory ${codesign_seeds}
  COMMAND codesign_fuzz_seeds ${codesign_seeds}
    ${TOVI_TSA_DEVELOPMENT_CERT},${TOVI_TSA_DEVELOPMENT_KEY} ${seed_identities}
  DEPENDS codesign_fuzz_seeds
  COMMENT "Signing seeds for codesign_fuzzer")
add_custom_target(codesign_fuzz_seed_corpus ALL DEPENDS ${codesign_seeds}/team)

tovi_add_fuzzer(NAME codesign_fuzzer
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/codesign_fuzzer.cpp
  LIBS Kestrin::foundation
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/codesign_corpus ${codesign_seeds})
add_dependencies(codesign_fuzzer codesign_fuzz_seed_corpus)
