# One static library per folder of src/, linked along the layers.
#
# Every source includes headers by their folder ("capture/capture_state.h"),
# but no library sees src/ itself: each folder publishes an include root of its
# own in the build tree, holding links to its own headers only. A library
# therefore resolves exactly the folders it links (and what they link in turn),
# and an include that runs against the layers fails to compile with
# "No such file or directory".

# kv_folder_library(target folder [USES libraries...] [LIBS outside libraries...])
# folder is relative to src/; its .cpp files (not those of subfolders) make the
# library, its .h files its include root.
function(kv_folder_library target folder)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "USES;LIBS")
  set(_src ${CMAKE_SOURCE_DIR}/src)
  file(GLOB _sources CONFIGURE_DEPENDS ${_src}/${folder}/*.cpp)
  file(GLOB _headers CONFIGURE_DEPENDS RELATIVE ${_src} ${_src}/${folder}/*.h)
  set(_root ${CMAKE_BINARY_DIR}/include/${target})
  # Made afresh at every configure, so a removed header stops resolving.
  file(REMOVE_RECURSE ${_root})
  foreach(_header ${_headers})
    get_filename_component(_dir ${_root}/${_header} DIRECTORY)
    file(MAKE_DIRECTORY ${_dir})
    file(CREATE_LINK ${_src}/${_header} ${_root}/${_header} SYMBOLIC)
  endforeach()
  if(_sources)
    add_library(${target} STATIC ${_sources})
    target_include_directories(${target} PUBLIC ${_root})
    target_link_libraries(${target} PUBLIC ${arg_USES} ${arg_LIBS})
    target_compile_options(${target} PRIVATE ${KV_WARNINGS})
    add_dependencies(${target} kv_layer_check)
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${_root})
    target_link_libraries(${target} INTERFACE ${arg_USES} ${arg_LIBS})
  endif()
endfunction()

# The folders below the GTK shell and the Linux services, lowest first. Each
# names only what it includes; the link carries the rest of the way down.
function(kv_program_libraries)
  kv_folder_library(kv_core core LIBS nlohmann_json::nlohmann_json Threads::Threads)
  kv_folder_library(kv_config config USES kv_core LIBS PkgConfig::BROTLI)
  kv_folder_library(kv_platform platform USES kv_core)
  kv_folder_library(kv_shell shell USES kv_platform)
  kv_folder_library(kv_output output USES kv_platform LIBS PkgConfig::JPEG PkgConfig::ISAL)
  kv_folder_library(kv_state state USES kv_output)
  kv_folder_library(kv_editor editor USES kv_output kv_shell
    LIBS PkgConfig::PNG PkgConfig::JPEG PkgConfig::GIF PkgConfig::WEBP)
  kv_folder_library(kv_capture capture USES kv_editor kv_state)
  kv_folder_library(kv_updates updates USES kv_state kv_shell kv_config
    LIBS PkgConfig::SODIUM PkgConfig::CURL PkgConfig::ARCHIVE)
  kv_folder_library(kv_app app USES kv_capture kv_updates)
  # The product settings reach only the file that reads them, so changing one
  # recompiles that file alone.
  set_source_files_properties(${CMAKE_SOURCE_DIR}/src/config/app_context.cpp PROPERTIES COMPILE_DEFINITIONS
    "KV_IDENTIFIER=\"${KV_IDENTIFIER}\";KV_UPDATE_HOST=\"${KV_UPDATE_HOST}\";KV_WEBSITE=\"${KV_WEBSITE}\";KV_UPDATE_PUBKEY=\"${KV_UPDATE_PUBKEY}\";KV_VERSION=\"${PROJECT_VERSION}\"")
endfunction()

# The system headers of GTK, GLib, WebKit and X11 sit where every compiler
# looks, so the include roots cannot keep them out; this step, run by every
# build before anything compiles, fails it when such a header is included
# outside src/shell/gtk and src/platform/linux.
function(kv_layer_check)
  add_custom_target(kv_layer_check ALL
    COMMAND ${CMAKE_COMMAND} -DKV_SOURCE_DIR=${CMAKE_SOURCE_DIR} -P ${CMAKE_SOURCE_DIR}/cmake/check_layers.cmake
    COMMENT "Checking the system headers each folder includes" VERBATIM)
endfunction()
