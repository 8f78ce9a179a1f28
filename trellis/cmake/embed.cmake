# Turns binary files into C++ constant data at build time.
#
#   trellis_embed(<target> <symbol> <file>)
#
# adds a generated source to <target> that defines
#   extern const std::span<const std::byte> <symbol>;
# in namespace `embedded`, holding the file's bytes.

set(TRELLIS_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/embed_file.cmake)

function(trellis_embed target symbol file)
  get_filename_component(file "${file}" ABSOLUTE)
  set(output "${CMAKE_CURRENT_BINARY_DIR}/embedded/${symbol}.cpp")
  add_custom_command(
    OUTPUT "${output}"
    COMMAND ${CMAKE_COMMAND} -DSYMBOL=${symbol} -DINPUT=${file} -DOUTPUT=${output}
            -P ${TRELLIS_EMBED_SCRIPT}
    DEPENDS "${file}" ${TRELLIS_EMBED_SCRIPT}
    COMMENT "Embedding ${file}"
    VERBATIM)
  target_sources(${target} PRIVATE "${output}")
endfunction()
