cmake_minimum_required(VERSION 3.25)
# Generates the tables from the manifests in MANIFESTS (comma-separated) into OUT; with
# EXPECTED, the output must equal that file.
include(${GENERATOR})
string(REPLACE "," ";" manifests "${MANIFESTS}")
zelkora_tables_from_manifests(${OUT} ${manifests})
if(EXPECTED)
  file(READ ${OUT} got)
  file(READ ${EXPECTED} want)
  if(NOT got STREQUAL want)
    message(FATAL_ERROR "generated tables differ from ${EXPECTED}:\n${got}")
  endif()
endif()
