# The trust data embedded into the helper. The default is the empty deposit kept in the repository;
# a distributor points TARVIKVX_TRUST_DATA at the published certificates and sets their digest.
set(TARVIKVX_TRUST_DATA "${CMAKE_CURRENT_SOURCE_DIR}/src/trustroots/data" CACHE PATH
    "Folder with SertifikaDeposu.xml, extra_roots/ and extra_intermediates/")
set(TARVIKVX_TRUST_DEPOSIT_SHA256 "" CACHE STRING
    "Expected SHA-256 (hex) of the deposit file; empty means the digest of the repository's empty deposit")

# Digest of src/trustroots/data/SertifikaDeposu.xml, the deposit without certificates.
set(_empty_deposit_sha256 "6f900f39ea68cec1273ae3d6fac1d2002ff248aa8393445a8b4ce440b62d93b6")

get_filename_component(_trust_dir "${TARVIKVX_TRUST_DATA}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
set(_deposit "${_trust_dir}/SertifikaDeposu.xml")
if(NOT EXISTS "${_deposit}")
  message(FATAL_ERROR "TARVIKVX_TRUST_DATA: ${_trust_dir} holds no SertifikaDeposu.xml")
endif()

if(TARVIKVX_TRUST_DEPOSIT_SHA256 STREQUAL "")
  set(_want_sha256 "${_empty_deposit_sha256}")
else()
  string(TOLOWER "${TARVIKVX_TRUST_DEPOSIT_SHA256}" _want_sha256)
endif()
if(NOT _want_sha256 MATCHES "^[0-9a-f]+$")
  message(FATAL_ERROR "TARVIKVX_TRUST_DEPOSIT_SHA256 must be 64 hexadecimal digits, got '${TARVIKVX_TRUST_DEPOSIT_SHA256}'")
endif()
string(LENGTH "${_want_sha256}" _want_len)
if(NOT _want_len EQUAL 64)
  message(FATAL_ERROR "TARVIKVX_TRUST_DEPOSIT_SHA256 must be 64 hexadecimal digits, got '${TARVIKVX_TRUST_DEPOSIT_SHA256}'")
endif()
file(SHA256 "${_deposit}" _got_sha256)
if(NOT _got_sha256 STREQUAL _want_sha256)
  message(FATAL_ERROR "Trust deposit digest mismatch for ${_deposit}:\n"
                      "  got  ${_got_sha256}\n"
                      "  want ${_want_sha256}\n"
                      "Set TARVIKVX_TRUST_DEPOSIT_SHA256 to the published digest of this deposit.")
endif()
# Reconfigure when the deposit changes, so an edited file meets the check above before it is embedded.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_deposit}")

file(GLOB _extra_roots CONFIGURE_DEPENDS "${_trust_dir}/extra_roots/*")
file(GLOB _extra_intermediates CONFIGURE_DEPENDS "${_trust_dir}/extra_intermediates/*")
list(FILTER _extra_roots EXCLUDE REGEX "/\\.[^/]*$")
list(FILTER _extra_intermediates EXCLUDE REGEX "/\\.[^/]*$")
list(SORT _extra_roots)
list(SORT _extra_intermediates)
tarvikvx_embed(NAME trustdata BASE_DIR "${_trust_dir}"
               FILES "${_deposit}" ${_extra_roots} ${_extra_intermediates})

# The expected digest travels in a generated header, never in source.
file(MAKE_DIRECTORY "${TARVIKVX_GENERATED_DIR}/embedded")
file(WRITE "${TARVIKVX_GENERATED_DIR}/embedded/trustdata_digest.hpp.new"
"#pragma once
// Generated from TARVIKVX_TRUST_DEPOSIT_SHA256; edit the setting, not this file.
#include <string_view>
namespace tarvikvx::embedded::trustdata {
inline constexpr std::string_view kDepositName = \"SertifikaDeposu.xml\";
inline constexpr std::string_view kDepositSha256 = \"${_want_sha256}\";
}
")
file(COPY_FILE "${TARVIKVX_GENERATED_DIR}/embedded/trustdata_digest.hpp.new"
               "${TARVIKVX_GENERATED_DIR}/embedded/trustdata_digest.hpp" ONLY_IF_DIFFERENT)
