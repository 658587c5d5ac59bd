# The firmware's trusted update key: a source file written by the update-bundle tool from the
# public half of the signing key ZELKORA_UPDATE_KEY. The source depends on the key file, so a
# replaced key rebuilds the firmware. Only the default development key (DEFAULT_KEY) is made when
# missing; a named key that is not there stops the configure (and, should it go missing later,
# the build) with its path.
#
#   zelkora_update_trusted_key(SOURCE DEFAULT_KEY TOOL)
#     SOURCE: the .cpp to write; TOOL: the update-bundle executable target.
function(zelkora_update_trusted_key source default_key tool)
  set(ZELKORA_UPDATE_KEY "${default_key}" CACHE FILEPATH
    "P-256 private key in PEM that signs update bundles (the development key is made when missing)")
  set(key "${ZELKORA_UPDATE_KEY}")
  if(key STREQUAL default_key)
    get_filename_component(key_dir "${key}" DIRECTORY)
    # The tool as COMMAND (not in DEPENDS): built first, but a rebuilt tool does not remake the key.
    add_custom_command(OUTPUT "${key}"
      COMMAND ${CMAKE_COMMAND} -E make_directory "${key_dir}"
      COMMAND ${tool} keygen "${key}"
      COMMENT "Development update key ${key}")
  elseif(NOT EXISTS "${key}")
    message(FATAL_ERROR "ZELKORA_UPDATE_KEY: no update key file at ${key}")
  endif()
  add_custom_command(OUTPUT "${source}"
    COMMAND ${tool} public-source "${key}" "${source}"
    DEPENDS ${tool} "${key}"
    COMMENT "Trusted update key from ${key}")
endfunction()
