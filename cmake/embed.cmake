# Helpers around the kv_embed generator. Each makes a static library holding
# constant data and one accessor function named by `func` (namespace-qualified).

function(_kv_split_func func out_ns out_name)
  string(REGEX MATCH "^(.*)::([A-Za-z_0-9]+)$" _m "${func}")
  set(${out_ns} "${CMAKE_MATCH_1}" PARENT_SCOPE)
  set(${out_name} "${CMAKE_MATCH_2}" PARENT_SCOPE)
endfunction()

# kv_embed_pages(target func folder [script paths...])
function(kv_embed_pages target func folder)
  file(GLOB_RECURSE _files CONFIGURE_DEPENDS ${folder}/*)
  set(_out ${CMAKE_CURRENT_BINARY_DIR}/generated/${target}.cpp)
  string(REPLACE ";" "," _scripts "${ARGN}")
  add_custom_command(OUTPUT ${_out}
    COMMAND kv_embed pages ${_out} ${func} ${folder} "${_scripts}"
    DEPENDS kv_embed ${_files}
    COMMENT "Embedding pages of ${folder}" VERBATIM)
  add_library(${target} STATIC ${_out})
  target_link_libraries(${target} PUBLIC kv_config)
endfunction()

# kv_embed_scripts(target func files...): an ordered list of texts.
function(kv_embed_scripts target func)
  set(_out ${CMAKE_CURRENT_BINARY_DIR}/generated/${target}.cpp)
  add_custom_command(OUTPUT ${_out}
    COMMAND kv_embed scripts ${_out} ${func} ${ARGN}
    DEPENDS kv_embed ${ARGN}
    COMMENT "Embedding scripts for ${target}" VERBATIM)
  add_library(${target} STATIC ${_out})
  target_link_libraries(${target} PUBLIC kv_config)
endfunction()

# kv_embed_icon(target func png): the PNG's pixels as raw RGBA.
function(kv_embed_icon target func png)
  set(_out ${CMAKE_CURRENT_BINARY_DIR}/generated/${target}.cpp)
  add_custom_command(OUTPUT ${_out}
    COMMAND kv_embed icon ${_out} ${func} ${png}
    DEPENDS kv_embed ${png}
    COMMENT "Embedding icon ${png}" VERBATIM)
  add_library(${target} STATIC ${_out})
  target_link_libraries(${target} PUBLIC kv_config)
endfunction()
