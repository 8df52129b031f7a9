# Build settings: one generated header, build_settings.hpp, holds every value below.
set(TARVIKVX_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)

set(TARVIKVX_VERSION "1.0.6" CACHE STRING "Product version")
set(TARVIKVX_SITE_URL "https://tarvikvx.example" CACHE STRING "Product web site base URL (https://host, no path)")
set(TARVIKVX_UPDATE_BASE_URL "https://updates.tarvikvx.example" CACHE STRING "Update storage base URL")
set(TARVIKVX_UPDATE_PUBLIC_KEY "" CACHE STRING "Update manifest Ed25519 public key (64 hex digits)")
set(TARVIKVX_DEB_EXECUTABLE "/usr/lib/tarvikvx-helper/tarvikvx-helper" CACHE STRING
    "Path of the executable installed by the Debian package")
set(TARVIKVX_INSTALLER_TEAM_ID "" CACHE STRING "Expected installer Team ID")

configure_file(${CMAKE_CURRENT_LIST_DIR}/build_settings.hpp.in ${TARVIKVX_GENERATED_DIR}/build_settings.hpp @ONLY)
