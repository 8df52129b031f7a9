# The trust data embedded into the helper. The default is the empty deposit kept in the repository;
# a distributor points TARVIKVX_TRUST_DATA at the published certificates and sets their digest.
set(TARVIKVX_TRUST_DATA "${CMAKE_CURRENT_SOURCE_DIR}/src/trustroots/data" CACHE PATH
    "Folder with SertifikaDeposu.xml, extra_roots/ and extra_intermediates/")
set(TARVIKVX_TRUST_DEPOSIT_SHA256 "" CACHE STRING
    "Expected SHA-256 (hex) of the deposit file; empty means the digest of the repository's empty deposit")

get_filename_component(_trust_dir "${TARVIKVX_TRUST_DATA}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
set(_deposit "${_trust_dir}/SertifikaDeposu.xml")
file(GLOB _extra_roots CONFIGURE_DEPENDS "${_trust_dir}/extra_roots/*")
file(GLOB _extra_intermediates CONFIGURE_DEPENDS "${_trust_dir}/extra_intermediates/*")
list(FILTER _extra_roots EXCLUDE REGEX "/\\.[^/]*$")
list(FILTER _extra_intermediates EXCLUDE REGEX "/\\.[^/]*$")
list(SORT _extra_roots)
list(SORT _extra_intermediates)
set(_trust_files)
if(EXISTS "${_deposit}")
  list(APPEND _trust_files "${_deposit}")
endif()
list(APPEND _trust_files ${_extra_roots} ${_extra_intermediates})
tarvikvx_embed(NAME trustdata BASE_DIR "${_trust_dir}" FILES ${_trust_files})
