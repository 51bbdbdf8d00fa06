# Vendor services configuration compiled into the Installer: host names and the
# two public moduli that verify API answers. A vendor build passes its own
# moduli; left empty, development key pairs are generated into the build tree
# (never into the sources) together with a development CA and a TLS server
# certificate for tools/vendor-sim.

set(TOVI_API_HOST "api.tovi.example" CACHE STRING "Production API host")
set(TOVI_API_STAGING_HOST "api-staging.tovi.example" CACHE STRING "Staging API host")
set(TOVI_EVENTS_HOST "events.tovi.example" CACHE STRING "Production event collector host")
set(TOVI_EVENTS_STAGING_HOST "events-staging.tovi.example" CACHE STRING "Staging event collector host")
set(TOVI_REDIRECT_HOST "go.tovi.example" CACHE STRING "Redirect host of the post-install page")
set(TOVI_API_MODULUS "" CACHE STRING
  "Production API signing key: 1024 upper-case hex digits of the RSA-4096 modulus (empty: development key)")
set(TOVI_API_STAGING_MODULUS "" CACHE STRING
  "Staging API signing key: 1024 upper-case hex digits of the RSA-4096 modulus (empty: development key)")

set(TOVI_VENDOR_KEYS_DIR ${CMAKE_BINARY_DIR}/vendor-keys CACHE INTERNAL "")
set(TOVI_DEV_CA_PEM ${TOVI_VENDOR_KEYS_DIR}/dev_ca.pem CACHE INTERNAL "")

find_program(TOVI_OPENSSL openssl REQUIRED)

function(_tovi_run_openssl)
  execute_process(COMMAND ${TOVI_OPENSSL} ${ARGN}
    WORKING_DIRECTORY ${TOVI_VENDOR_KEYS_DIR}
    RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "openssl ${ARGN} failed: ${err}")
  endif()
endfunction()

function(_tovi_generate_vendor_keys)
  set(dir ${TOVI_VENDOR_KEYS_DIR})
  file(MAKE_DIRECTORY ${dir})
  foreach(name api_production api_staging)
    if(NOT EXISTS ${dir}/${name}.pem)
      message(STATUS "Generating development API key ${name}")
      _tovi_run_openssl(genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:4096
        -pkeyopt rsa_keygen_pubexp:65537 -out ${name}.pem)
    endif()
  endforeach()
  if(NOT EXISTS ${dir}/dev_ca.pem OR NOT EXISTS ${dir}/server.pem)
    message(STATUS "Generating development CA and vendor-sim server certificate")
    _tovi_run_openssl(req -x509 -newkey rsa:2048 -nodes -days 3650
      -subj "/O=Tovi development/CN=Tovi development CA"
      -addext "basicConstraints=critical,CA:TRUE"
      -addext "keyUsage=critical,keyCertSign,cRLSign"
      -keyout dev_ca.key -out dev_ca.pem)
    set(names DNS:localhost,IP:127.0.0.1)
    foreach(host ${TOVI_API_HOST} ${TOVI_API_STAGING_HOST} ${TOVI_EVENTS_HOST}
        ${TOVI_EVENTS_STAGING_HOST} ${TOVI_REDIRECT_HOST})
      string(APPEND names ",DNS:${host}")
    endforeach()
    file(WRITE ${dir}/server.ext
      "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\n"
      "extendedKeyUsage=serverAuth\nsubjectAltName=${names}\n")
    _tovi_run_openssl(req -newkey rsa:2048 -nodes -subj "/O=Tovi development/CN=${TOVI_API_HOST}"
      -keyout server.key -out server.csr)
    _tovi_run_openssl(x509 -req -in server.csr -CA dev_ca.pem -CAkey dev_ca.key
      -CAcreateserial -days 3650 -sha256 -extfile server.ext -out server.pem)
  endif()
endfunction()

function(_tovi_read_modulus key_file out_var)
  execute_process(COMMAND ${TOVI_OPENSSL} rsa -in ${key_file} -noout -modulus
    OUTPUT_VARIABLE text RESULT_VARIABLE rc ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT rc EQUAL 0 OR NOT text MATCHES "^Modulus=([0-9A-F]+)$")
    message(FATAL_ERROR "cannot read the modulus of ${key_file}")
  endif()
  set(${out_var} ${CMAKE_MATCH_1} PARENT_SCOPE)
endfunction()

_tovi_generate_vendor_keys()

foreach(pair "TOVI_API_MODULUS;api_production" "TOVI_API_STAGING_MODULUS;api_staging")
  list(GET pair 0 var)
  list(GET pair 1 key)
  if(${var} STREQUAL "")
    _tovi_read_modulus(${TOVI_VENDOR_KEYS_DIR}/${key}.pem value)
  else()
    string(TOUPPER "${${var}}" value)
  endif()
  string(LENGTH "${value}" length)
  if(NOT length EQUAL 1024 OR NOT value MATCHES "^[0-9A-F]+$")
    message(FATAL_ERROR "${var} must be 1024 hexadecimal digits (an RSA-4096 modulus)")
  endif()
  set(${var}_VALUE ${value})
endforeach()

# tovi_use_vendor_sim(<test target>)
#
# For a test that starts tools/vendor-sim (through
# "vendor_sim_testing/vendor_sim_fixture.h"): builds vendor-sim first,
# compiles in its path and key folder, and trusts the development CA inside
# the test sandbox.
function(tovi_use_vendor_sim target)
  if(NOT TARGET ${target})
    return()
  endif()
  add_dependencies(${target} vendor-sim vendor_sim_product)
  target_link_libraries(${target} PRIVATE Kestrin::vendor_sim_testing)
  target_compile_definitions(${target} PRIVATE
    TOVI_VENDOR_SIM_PATH="$<TARGET_FILE:vendor-sim>"
    TOVI_VENDOR_KEYS_DIR="${TOVI_VENDOR_KEYS_DIR}")
  if(TEST ${target})
    set_property(TEST ${target} APPEND PROPERTY ENVIRONMENT TOVI_SANDBOX_CA=${TOVI_DEV_CA_PEM})
  endif()
endfunction()
