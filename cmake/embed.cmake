# Turns data files into C++ byte arrays.
#
#   tarvikvx_embed(NAME icons FILES a.png b.png)
#
# makes the static library tarvikvx_<NAME> with the header "embedded/<NAME>.hpp":
#
#   namespace tarvikvx::embedded::<NAME> { std::span<const File> files(); }
#
# where each File has the file's name relative to BASE_DIR (default: the file's folder) and its bytes,
# in the order given. The arrays are regenerated whenever a file changes.

set(TARVIKVX_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/embed_generate.cmake)

function(tarvikvx_embed)
  cmake_parse_arguments(ARG "" "NAME;BASE_DIR" "FILES" ${ARGN})
  set(out_dir ${TARVIKVX_GENERATED_DIR}/embedded)
  set(header ${out_dir}/${ARG_NAME}.hpp)
  set(source ${out_dir}/${ARG_NAME}.cpp)
  set(list_file ${out_dir}/${ARG_NAME}.list)

  set(entries "")
  foreach(f IN LISTS ARG_FILES)
    if(ARG_BASE_DIR)
      file(RELATIVE_PATH rel ${ARG_BASE_DIR} ${f})
    else()
      get_filename_component(rel ${f} NAME)
    endif()
    string(APPEND entries "${rel}|${f}\n")
  endforeach()
  file(WRITE ${list_file}.new "${entries}")
  file(COPY_FILE ${list_file}.new ${list_file} ONLY_IF_DIFFERENT)

  add_custom_command(
    OUTPUT ${source}
    COMMAND ${CMAKE_COMMAND} -DNAME=${ARG_NAME} -DLIST=${list_file} -DSOURCE=${source} -P ${TARVIKVX_EMBED_SCRIPT}
    DEPENDS ${ARG_FILES} ${list_file} ${TARVIKVX_EMBED_SCRIPT}
    COMMENT "Embedding ${ARG_NAME}"
    VERBATIM)

  file(WRITE ${header}.new
"#pragma once
#include <span>
#include \"embedded/file.hpp\"
namespace tarvikvx::embedded::${ARG_NAME} {
std::span<const File> files();
}
")
  file(COPY_FILE ${header}.new ${header} ONLY_IF_DIFFERENT)
  file(WRITE ${out_dir}/file.hpp
"#pragma once
#include <span>
#include <string_view>
namespace tarvikvx::embedded {
struct File {
    std::string_view name;
    std::span<const unsigned char> data;
};
}
")
  add_library(tarvikvx_${ARG_NAME} STATIC ${source})
  target_include_directories(tarvikvx_${ARG_NAME} PUBLIC ${TARVIKVX_GENERATED_DIR})
endfunction()
