# Code-signing identity of the build.
#
# The programs trust the anchor certificate(s) compiled into them and admit peers signed by the
# expected team. A vendor passes its own identity:
#
#   -DTOVI_TEAM_ID=ABCDE12345                  10 characters, the OU of the signing certificate
#   -DTOVI_CODESIGN_ANCHOR=/path/anchor.pem     one or more trusted CA certificates (PEM)
#   -DTOVI_CODESIGN_CERT=/path/signer.pem       signing certificate (PEM), OU = TOVI_TEAM_ID,
#                                               extended key usage codeSigning; may be followed
#                                               by its intermediate certificates
#   -DTOVI_CODESIGN_KEY=/path/signer.key        its private key (PEM)
#   -DTOVI_CODESIGN_PLATFORM_ANCHOR=/path.pem   optional: anchor of the platform's own signer
#   -DTOVI_TSA_URL=https://tsa.example/         the RFC 3161 time-stamping authority that stamps
#                                               every signature
#   -DTOVI_TSA_ANCHOR=/path/tsa-anchor.pem      the anchor(s) of that authority (PEM)
#
# A signature stays valid after its certificate expires when its timestamp, from an authority
# under the timestamp anchors, proves it was made while the certificate was valid.
#
# Without them, a development identity is generated once into ${CMAKE_BINARY_DIR}/codesign (never
# committed): a development anchor with the team's and a second team's certificates, a
# platform anchor with a platform certificate that carries no team, and a development
# time-stamping authority (its anchor and its certificate) through which the build stamps
# in-process, offline, unless TOVI_TSA_URL names another.

set(TOVI_TEAM_ID "TOVIDEV001" CACHE STRING "Team identifier of the signing certificate (10 characters)")
set(TOVI_CODESIGN_ANCHOR "" CACHE FILEPATH "Trusted anchor certificate(s), PEM; empty: development anchor")
set(TOVI_CODESIGN_CERT "" CACHE FILEPATH "Signing certificate, PEM; empty: development certificate")
set(TOVI_CODESIGN_KEY "" CACHE FILEPATH "Signing key, PEM; empty: development key")
set(TOVI_CODESIGN_PLATFORM_ANCHOR "" CACHE FILEPATH "Platform anchor certificate(s), PEM; optional")
set(TOVI_TSA_URL "" CACHE STRING "RFC 3161 time-stamping authority; empty: the development authority, in-process")
set(TOVI_TSA_ANCHOR "" CACHE FILEPATH "Time-stamping authority anchor certificate(s), PEM; empty: development anchor")

string(LENGTH "${TOVI_TEAM_ID}" tovi_team_id_length)
if(NOT tovi_team_id_length EQUAL 10 OR NOT TOVI_TEAM_ID MATCHES "^[A-Za-z0-9]+$")
  message(FATAL_ERROR "TOVI_TEAM_ID must be 10 letters or digits, not '${TOVI_TEAM_ID}'")
endif()

set(TOVI_CODESIGN_DIR ${CMAKE_BINARY_DIR}/codesign)
set(TOVI_CODESIGN_OTHER_TEAM_ID "TOVIOTHER2")

find_program(TOVI_OPENSSL openssl REQUIRED)

function(_tovi_openssl)
  execute_process(COMMAND ${TOVI_OPENSSL} ${ARGN} WORKING_DIRECTORY ${TOVI_CODESIGN_DIR}
    OUTPUT_QUIET ERROR_VARIABLE error RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "openssl ${ARGN} failed: ${error}")
  endif()
endfunction()

set(_tovi_ec -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes)

# _tovi_make_anchor(<name> <common name>)
function(_tovi_make_anchor name cn)
  if(EXISTS ${TOVI_CODESIGN_DIR}/${name}.pem)
    return()
  endif()
  _tovi_openssl(req -x509 ${_tovi_ec} -keyout ${name}.key -out ${name}.pem -days 3650
    -subj "/O=Tovi Development/CN=${cn}"
    -addext "basicConstraints=critical,CA:TRUE"
    -addext "keyUsage=critical,keyCertSign,cRLSign")
endfunction()

# _tovi_make_signer(<name> <anchor> <subject> [<extensions file>])
function(_tovi_make_signer name anchor subject)
  if(EXISTS ${TOVI_CODESIGN_DIR}/${name}.pem)
    return()
  endif()
  set(extensions signer.ext)
  if(ARGN)
    set(extensions ${ARGN})
  endif()
  _tovi_openssl(req -new ${_tovi_ec} -keyout ${name}.key -out ${name}.csr -subj "${subject}")
  _tovi_openssl(x509 -req -in ${name}.csr -CA ${anchor}.pem -CAkey ${anchor}.key
    -CAcreateserial -CAserial ${anchor}.srl -days 3650 -extfile ${extensions} -out ${name}.pem)
  file(REMOVE ${TOVI_CODESIGN_DIR}/${name}.csr)
endfunction()

file(MAKE_DIRECTORY ${TOVI_CODESIGN_DIR})
file(WRITE ${TOVI_CODESIGN_DIR}/signer.ext
  "basicConstraints=critical,CA:FALSE\n"
  "keyUsage=critical,digitalSignature\n"
  "extendedKeyUsage=critical,codeSigning\n"
  "subjectKeyIdentifier=hash\n"
  "authorityKeyIdentifier=keyid\n")
_tovi_make_anchor(dev-anchor "Tovi Development Code Signing Anchor")
_tovi_make_anchor(platform-anchor "Tovi Development Platform Anchor")
_tovi_make_signer(other dev-anchor "/O=Tovi Development/OU=${TOVI_CODESIGN_OTHER_TEAM_ID}/CN=Other Team")
_tovi_make_signer(platform platform-anchor "/O=Tovi Development/CN=Platform")
# Names the team but chains to no anchor: what a forger would make.
if(NOT EXISTS ${TOVI_CODESIGN_DIR}/rogue.pem)
  _tovi_openssl(req -x509 ${_tovi_ec} -keyout rogue.key -out rogue.pem -days 3650
    -subj "/O=Tovi Development/OU=${TOVI_TEAM_ID}/CN=Rogue"
    -addext "keyUsage=critical,digitalSignature" -addext "extendedKeyUsage=critical,codeSigning")
endif()
# The development time-stamping authority.
file(WRITE ${TOVI_CODESIGN_DIR}/tsa.ext
  "basicConstraints=critical,CA:FALSE\n"
  "keyUsage=critical,digitalSignature,nonRepudiation\n"
  "extendedKeyUsage=critical,timeStamping\n"
  "subjectKeyIdentifier=hash\n"
  "authorityKeyIdentifier=keyid\n")
_tovi_make_anchor(dev-tsa-anchor "Tovi Development Time-Stamping Anchor")
_tovi_make_signer(tsa dev-tsa-anchor "/O=Tovi Development/CN=Tovi Development Time-Stamping Authority" tsa.ext)
set(TOVI_TSA_DEVELOPMENT_CERT ${TOVI_CODESIGN_DIR}/tsa.pem)
set(TOVI_TSA_DEVELOPMENT_KEY ${TOVI_CODESIGN_DIR}/tsa.key)

if(TOVI_CODESIGN_ANCHOR)
  if(NOT TOVI_CODESIGN_CERT OR NOT TOVI_CODESIGN_KEY)
    message(FATAL_ERROR "TOVI_CODESIGN_ANCHOR needs TOVI_CODESIGN_CERT and TOVI_CODESIGN_KEY")
  endif()
  if(NOT TOVI_TSA_URL OR NOT TOVI_TSA_ANCHOR)
    message(FATAL_ERROR "A vendor signing identity needs TOVI_TSA_URL and TOVI_TSA_ANCHOR: "
      "its signatures are stamped by the vendor's time-stamping authority")
  endif()
  set(TOVI_CODESIGN_DEVELOPMENT OFF)
  set(tovi_team_anchor ${TOVI_CODESIGN_ANCHOR})
  set(tovi_platform_anchor ${TOVI_CODESIGN_PLATFORM_ANCHOR})
  set(TOVI_CODESIGN_team_CERT ${TOVI_CODESIGN_CERT})
  set(TOVI_CODESIGN_team_KEY ${TOVI_CODESIGN_KEY})
else()
  if(TOVI_CODESIGN_CERT OR TOVI_CODESIGN_KEY OR TOVI_CODESIGN_PLATFORM_ANCHOR)
    message(FATAL_ERROR "A vendor signing identity needs TOVI_CODESIGN_ANCHOR as well")
  endif()
  # The development team certificate is remade when the team identifier changes.
  set(team_marker ${TOVI_CODESIGN_DIR}/team.id)
  if(EXISTS ${team_marker})
    file(READ ${team_marker} old_team)
    if(NOT old_team STREQUAL TOVI_TEAM_ID)
      file(REMOVE ${TOVI_CODESIGN_DIR}/team.pem)
    endif()
  endif()
  _tovi_make_signer(team dev-anchor "/O=Tovi Development/OU=${TOVI_TEAM_ID}/CN=Tovi Development Team")
  file(WRITE ${team_marker} "${TOVI_TEAM_ID}")
  set(TOVI_CODESIGN_DEVELOPMENT ON)
  set(tovi_team_anchor ${TOVI_CODESIGN_DIR}/dev-anchor.pem)
  set(tovi_platform_anchor ${TOVI_CODESIGN_DIR}/platform-anchor.pem)
  set(TOVI_CODESIGN_team_CERT ${TOVI_CODESIGN_DIR}/team.pem)
  set(TOVI_CODESIGN_team_KEY ${TOVI_CODESIGN_DIR}/team.key)
endif()
set(TOVI_CODESIGN_other_CERT ${TOVI_CODESIGN_DIR}/other.pem)
set(TOVI_CODESIGN_other_KEY ${TOVI_CODESIGN_DIR}/other.key)
set(TOVI_CODESIGN_platform_CERT ${TOVI_CODESIGN_DIR}/platform.pem)
set(TOVI_CODESIGN_platform_KEY ${TOVI_CODESIGN_DIR}/platform.key)
set(TOVI_CODESIGN_rogue_CERT ${TOVI_CODESIGN_DIR}/rogue.pem)
set(TOVI_CODESIGN_rogue_KEY ${TOVI_CODESIGN_DIR}/rogue.key)

# How every signature of the build is stamped: through the named authority, or in-process by the
# development one (offline, and no server to start).
if(TOVI_TSA_URL)
  set(TOVI_CODESIGN_STAMP --tsa ${TOVI_TSA_URL})
else()
  set(TOVI_CODESIGN_STAMP --tsa-cert ${TOVI_TSA_DEVELOPMENT_CERT} --tsa-key ${TOVI_TSA_DEVELOPMENT_KEY})
endif()
if(TOVI_TSA_ANCHOR)
  set(tovi_tsa_anchor ${TOVI_TSA_ANCHOR})
else()
  set(tovi_tsa_anchor ${TOVI_CODESIGN_DIR}/dev-tsa-anchor.pem)
endif()

# Headers compiled into the programs: the expected team and the trusted anchors.
file(READ ${tovi_team_anchor} TOVI_CODESIGN_TEAM_ANCHORS_PEM)
file(READ ${tovi_tsa_anchor} TOVI_TSA_ANCHORS_PEM)
set(TOVI_CODESIGN_PLATFORM_ANCHORS_PEM "")
if(tovi_platform_anchor)
  file(READ ${tovi_platform_anchor} TOVI_CODESIGN_PLATFORM_ANCHORS_PEM)
endif()
if(TOVI_CODESIGN_DEVELOPMENT)
  set(TOVI_CODESIGN_DEVELOPMENT_VALUE true)
else()
  set(TOVI_CODESIGN_DEVELOPMENT_VALUE false)
endif()
# The identity is part of foundation's public headers; the anchors only its signature check reads.
set(TOVI_GENERATED_INCLUDE_DIR ${CMAKE_BINARY_DIR}/generated/include)
set(TOVI_GENERATED_PRIVATE_DIR ${CMAKE_BINARY_DIR}/generated/private)
configure_file(${CMAKE_CURRENT_LIST_DIR}/signing_identity.h.in
  ${TOVI_GENERATED_INCLUDE_DIR}/foundation/signing_identity.h @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/signing_anchors.h.in
  ${TOVI_GENERATED_PRIVATE_DIR}/signing_anchors.h @ONLY)
