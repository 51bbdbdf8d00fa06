# Every third-party package comes from Debian (scripts/setup installs them).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(Boost 1.74 REQUIRED COMPONENTS
  log log_setup thread filesystem system serialization date_time)
find_package(OpenSSL 3 REQUIRED)
find_package(Protobuf REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(BZip2 REQUIRED)
find_package(LibLZMA REQUIRED)
find_package(ZLIB REQUIRED)

# SQLiteCpp must link SQLCipher, never the plain SQLite: both in one program crash it.
find_library(TOVI_SQLCIPHER_LIBRARY sqlcipher REQUIRED)
set(SQLite3_INCLUDE_DIR /usr/include/sqlcipher CACHE PATH "")
set(SQLite3_LIBRARY ${TOVI_SQLCIPHER_LIBRARY} CACHE FILEPATH "")
find_package(SQLiteCpp REQUIRED)

pkg_check_modules(PLIST REQUIRED IMPORTED_TARGET libplist-2.0)
pkg_check_modules(MINIZIP REQUIRED IMPORTED_TARGET minizip)
pkg_check_modules(LIBDEFLATE REQUIRED IMPORTED_TARGET libdeflate)
pkg_check_modules(YARA REQUIRED IMPORTED_TARGET yara)
pkg_check_modules(GTK REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
pkg_check_modules(GLIB REQUIRED IMPORTED_TARGET glib-2.0)

if(TOVI_BUILD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
if(TOVI_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
