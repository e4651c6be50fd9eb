find_package(Qt6 6.4 REQUIRED COMPONENTS Core Gui Widgets Network Concurrent Help Test)
find_package(Qt6Keychain REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBPQ REQUIRED IMPORTED_TARGET libpq)
# CI builds against two libpq versions; the log shows which one this build uses.
message(STATUS "libpq ${LIBPQ_VERSION}: ${LIBPQ_LINK_LIBRARIES}")

# QScintilla ships no CMake package on Debian.
find_path(QSCINTILLA_INCLUDE_DIR Qsci/qsciscintilla.h
  PATH_SUFFIXES qt6 x86_64-linux-gnu/qt6 aarch64-linux-gnu/qt6)
find_library(QSCINTILLA_LIBRARY NAMES qscintilla2_qt6 qscintilla2)
if(NOT QSCINTILLA_INCLUDE_DIR OR NOT QSCINTILLA_LIBRARY)
  message(FATAL_ERROR "QScintilla for Qt 6 not found")
endif()
add_library(QScintilla::QScintilla UNKNOWN IMPORTED)
set_target_properties(QScintilla::QScintilla PROPERTIES
  IMPORTED_LOCATION "${QSCINTILLA_LIBRARY}"
  INTERFACE_INCLUDE_DIRECTORIES "${QSCINTILLA_INCLUDE_DIR}"
  INTERFACE_COMPILE_DEFINITIONS "QSCINTILLA_DLL"
  INTERFACE_LINK_LIBRARIES "Qt6::Widgets")

# libpg_query has no pkg-config file either.
find_path(PG_QUERY_INCLUDE_DIR pg_query.h)
find_library(PG_QUERY_LIBRARY NAMES pg_query)
if(NOT PG_QUERY_INCLUDE_DIR OR NOT PG_QUERY_LIBRARY)
  message(FATAL_ERROR "libpg_query not found")
endif()
add_library(PgQuery::PgQuery UNKNOWN IMPORTED)
set_target_properties(PgQuery::PgQuery PROPERTIES
  IMPORTED_LOCATION "${PG_QUERY_LIBRARY}"
  INTERFACE_INCLUDE_DIRECTORIES "${PG_QUERY_INCLUDE_DIR}")

# Where Qt collates with ICU (Linux), the result grid's text sort calls the
# same ICU collator directly on UTF-8 bytes; elsewhere it uses QCollator's keys.
if(NOT APPLE AND NOT WIN32)
  pkg_check_modules(ICU IMPORTED_TARGET icu-i18n icu-uc)
endif()
