# The fuzz harnesses (fuzz/NAME.cpp) and what each one builds against. Both builds set a harness up
# here: the clang fuzz build (fuzz/CMakeLists.txt) and the normal build, which compiles every harness
# into a replay library for tests/hardening. A harness therefore reaches exactly the same headers in
# both, and an include that the fuzz build could not resolve breaks the normal build too.

set(TARVIKVX_FUZZ_DIR ${CMAKE_CURRENT_LIST_DIR})

# Which library each harness reads through (with the libraries that one links).
set(fuzz_library_http_request tarvikvx_platform)
set(fuzz_library_multipart tarvikvx_platform)
set(fuzz_library_base64 tarvikvx_platform)
set(fuzz_library_batch_body tarvikvx_api)
set(fuzz_library_cades_append tarvikvx_cades)
set(fuzz_library_cms_signers tarvikvx_cmsverify)
set(fuzz_library_dn tarvikvx_dn)
set(fuzz_library_p11kit_module tarvikvx_card)
set(fuzz_library_local_import tarvikvx_api)
set(fuzz_library_url_check tarvikvx_updatefeed)
set(fuzz_library_update_job tarvikvx_update)

# The harness names, from the sources in fuzz/.
function(tarvikvx_fuzz_harnesses out)
  file(GLOB sources CONFIGURE_DEPENDS ${TARVIKVX_FUZZ_DIR}/*.cpp)
  set(names)
  foreach(source IN LISTS sources)
    get_filename_component(name ${source} NAME_WE)
    if(NOT DEFINED fuzz_library_${name})
      message(FATAL_ERROR "fuzz/${name}.cpp: name its library in fuzz/harnesses.cmake")
    endif()
    list(APPEND names ${name})
  endforeach()
  list(SORT names)
  set(${out} ${names} PARENT_SCOPE)
endfunction()

# Sets the target up to build harness NAME: its source, its library, the harness folder and the data
# folder. The test build passes TESTS: the HTTP recorder then comes from the test support library
# (which holds it already) instead of being compiled in.
function(tarvikvx_fuzz_harness_setup target name)
  cmake_parse_arguments(ARG "TESTS" "" "" ${ARGN})
  target_sources(${target} PRIVATE ${TARVIKVX_FUZZ_DIR}/${name}.cpp)
  target_link_libraries(${target} PUBLIC ${fuzz_library_${name}})
  target_include_directories(${target} PRIVATE ${TARVIKVX_FUZZ_DIR})
  target_compile_definitions(${target} PRIVATE TARVIKVX_FUZZ_DATA="${TARVIKVX_FUZZ_DIR}/data")
  # Harnesses that drive a handler answer into the test support's HTTP recorder.
  if(name STREQUAL "batch_body")
    get_filename_component(tests_dir ${TARVIKVX_FUZZ_DIR}/../tests ABSOLUTE)
    if(ARG_TESTS)
      target_link_libraries(${target} PUBLIC tarvikvx_test_support)
    else()
      target_sources(${target} PRIVATE ${tests_dir}/support/http_recorder.cpp)
      target_include_directories(${target} PRIVATE ${tests_dir})
    endif()
  endif()
endfunction()
