# Firmware code and host code (models, tests, SDL, the simulator's main) share one process.
# Firmware code must reach the runtime's heap, standard output and crash through the plain C
# names (malloc, printf, abort, assert...), host code the host's. See cmake/README.md.

set(ZELKORA_FIRMWARE_SYMBOLS ${CMAKE_CURRENT_LIST_DIR}/firmware_symbols.txt)
set(ZELKORA_FIRMWARE_LINK_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/firmware_link.cmake)
set(ZELKORA_FIRMWARE_CHECK_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/firmware_check.cmake)

# zelkora_firmware_module(<target>...)
# Marks object or static libraries as firmware code: firmware compile flags, and membership in
# the list that `zelkora_firmware_object(... ALL_MODULES)` links.
function(zelkora_firmware_module)
  foreach(target IN LISTS ARGN)
    target_link_libraries(${target} PRIVATE firmware_flags)
    # Fortified stdio would bypass the renamed entry points; assertions stay compiled in, so
    # that a failed one reaches the crash routine; the runtime's allocations come back
    # zero-filled, which the compiler must not take for uninitialised memory. Inline variables
    # and template statics are made weak rather than GNU-unique: the firmware object keeps its
    # weak definitions local, which objcopy cannot do for unique ones (an unoptimised build
    # would then define std::piecewise_construct twice, once here and once in host code).
    target_compile_options(${target} PRIVATE -U_FORTIFY_SOURCE -UNDEBUG
      -fno-builtin-malloc -fno-builtin-calloc -fno-builtin-realloc
      $<$<COMPILE_LANGUAGE:CXX>:-fno-gnu-unique>)
    set_property(GLOBAL APPEND PROPERTY ZELKORA_FIRMWARE_MODULES ${target})
  endforeach()
endfunction()

# zelkora_firmware_object(<name> [MODULES <target>...] [ALL_MODULES [EXCEPT <target>...]]
#                         [LINK <lib>...])
# Links the object files of the module targets into one relocatable object <name>.o, renames
# the symbols of cmake/firmware_symbols.txt in it, and offers it as the static library target
# <name>, which carries the modules' include directories and the LINK libraries (host code the
# firmware calls, such as sim_cpu). ALL_MODULES takes every registered module, gathered at the
# end of configuration, but those named after EXCEPT (a test's own tables in place of the
# firmware's). A ctest "firmware_symbols_<name>" checks the object with nm.
function(zelkora_firmware_object name)
  cmake_parse_arguments(PARSE_ARGV 1 fw "ALL_MODULES" "" "MODULES;EXCEPT;LINK")
  if(fw_ALL_MODULES)
    cmake_language(EVAL CODE "
      cmake_language(DEFER DIRECTORY [[${CMAKE_SOURCE_DIR}]] CALL
        _zelkora_firmware_object_all [[${name}]] [[${CMAKE_CURRENT_BINARY_DIR}]]
        [[${fw_MODULES}]] [[${fw_EXCEPT}]] [[${fw_LINK}]])")
  else()
    _zelkora_firmware_object(${name} ${CMAKE_CURRENT_BINARY_DIR} "${fw_MODULES}" "${fw_LINK}")
  endif()
endfunction()

function(_zelkora_firmware_object_all name dir modules except link)
  get_property(all GLOBAL PROPERTY ZELKORA_FIRMWARE_MODULES)
  if(except)
    list(REMOVE_ITEM all ${except})
  endif()
  list(APPEND modules ${all})
  list(REMOVE_DUPLICATES modules)
  _zelkora_firmware_object(${name} ${dir} "${modules}" "${link}")
endfunction()

function(_zelkora_firmware_object name dir modules link)
  set(out ${dir}/${name}.o)
  set(list_file ${dir}/${name}.objects)
  set(objects "")
  foreach(module IN LISTS modules)
    list(APPEND objects $<TARGET_OBJECTS:${module}>)
  endforeach()
  file(GENERATE OUTPUT ${list_file} CONTENT "$<JOIN:${objects},\n>\n")
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DOUT=${out} -DOBJECTS=${list_file}
      -DSYMBOLS=${ZELKORA_FIRMWARE_SYMBOLS} -DLD=${CMAKE_LINKER} -DNM=${CMAKE_NM}
      -DOBJCOPY=${CMAKE_OBJCOPY} -P ${ZELKORA_FIRMWARE_LINK_SCRIPT}
    DEPENDS ${modules} ${objects} ${list_file} ${ZELKORA_FIRMWARE_SYMBOLS}
      ${ZELKORA_FIRMWARE_LINK_SCRIPT}
    COMMENT "Linking firmware object ${name}.o"
    VERBATIM)
  set_source_files_properties(${out} PROPERTIES EXTERNAL_OBJECT TRUE GENERATED TRUE)
  add_library(${name} STATIC ${out})
  set_target_properties(${name} PROPERTIES LINKER_LANGUAGE CXX)
  foreach(module IN LISTS modules)
    target_include_directories(${name} INTERFACE
      $<TARGET_PROPERTY:${module},INTERFACE_INCLUDE_DIRECTORIES>)
    # Host libraries a module calls (its ZELKORA_HOST_LINK) come with the object that holds it.
    target_link_libraries(${name} INTERFACE $<TARGET_PROPERTY:${module},ZELKORA_HOST_LINK>)
  endforeach()
  target_link_libraries(${name} INTERFACE ${link} Threads::Threads)
  add_test(NAME firmware_symbols_${name}
    COMMAND ${CMAKE_COMMAND} -DOBJECT=${out} -DSYMBOLS=${ZELKORA_FIRMWARE_SYMBOLS}
      -DNM=${CMAKE_NM} -P ${ZELKORA_FIRMWARE_CHECK_SCRIPT})
endfunction()
