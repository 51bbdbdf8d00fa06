# The product release this build seals, and the oldest release its InstallHelper installs.
set(TOVI_RELEASE_VERSION "${PROJECT_VERSION}" CACHE STRING
  "Version of the release the build seals (numbers separated by dots)")
set(TOVI_RELEASE_ID "" CACHE STRING
  "Identifier of the release the build seals; empty: tovi-<TOVI_RELEASE_VERSION>")
set(TOVI_MINIMUM_RELEASE "" CACHE STRING
  "Oldest release version the InstallHelper installs; empty: TOVI_RELEASE_VERSION")

if(NOT TOVI_RELEASE_ID)
  set(TOVI_RELEASE_ID "tovi-${TOVI_RELEASE_VERSION}")
endif()
if(NOT TOVI_MINIMUM_RELEASE)
  set(TOVI_MINIMUM_RELEASE "${TOVI_RELEASE_VERSION}")
endif()
set(_tovi_version_pattern "^(0|[1-9][0-9]*)(\\.(0|[1-9][0-9]*))?(\\.(0|[1-9][0-9]*))?(\\.(0|[1-9][0-9]*))?$")
foreach(setting IN ITEMS TOVI_RELEASE_VERSION TOVI_MINIMUM_RELEASE)
  if(NOT "${${setting}}" MATCHES "${_tovi_version_pattern}")
    message(FATAL_ERROR "${setting} \"${${setting}}\" is not a version such as 1.2.3")
  endif()
endforeach()
if(NOT TOVI_RELEASE_ID MATCHES "^[A-Za-z0-9._-]+$")
  message(FATAL_ERROR "TOVI_RELEASE_ID \"${TOVI_RELEASE_ID}\" may hold only letters, digits, '.', '_' and '-'")
endif()

configure_file(${CMAKE_CURRENT_LIST_DIR}/release_identity.h.in
  ${TOVI_GENERATED_INCLUDE_DIR}/foundation/release_identity.h @ONLY)
