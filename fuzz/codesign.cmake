# The signature trailer and CMS parser against arbitrary file bytes.
tovi_add_fuzzer(NAME codesign_fuzzer
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/codesign_fuzzer.cpp
  LIBS Kestrin::foundation
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/codesign_corpus)
