# Build settings: one generated header, build_settings.hpp, holds every value below.
set(TARVIKVX_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)

set(TARVIKVX_VERSION "1.0.6" CACHE STRING "Product version")
set(TARVIKVX_SITE_URL "https://tarvikvx.example" CACHE STRING "Product web site base URL (https://host, no path)")
set(TARVIKVX_UPDATE_BASE_URL "https://updates.tarvikvx.example" CACHE STRING "Update storage base URL")
set(TARVIKVX_UPDATE_PUBLIC_KEY "" CACHE STRING "Update manifest Ed25519 public key (64 hex digits)")
set(TARVIKVX_INSTALLER_TEAM_ID "" CACHE STRING "Expected installer Team ID")
set(TARVIKVX_DEB_EXECUTABLE "/usr/lib/tarvikvx-helper/tarvikvx-helper" CACHE STRING
    "Where the Debian package installs the executable (a helper running from there updates itself with .deb packages)")

# The folder against which p11-kit resolves a module file's relative "module:" name (Linux card
# drivers installed from packages name their module that way). Taken from p11-kit at configure time.
set(_p11kit_module_path "")
find_package(PkgConfig QUIET)
if(PKG_CONFIG_FOUND)
  pkg_get_variable(_p11kit_module_path p11-kit-1 p11_module_path)
endif()
set(TARVIKVX_P11KIT_MODULE_PATH "${_p11kit_module_path}" CACHE PATH
    "Folder of p11-kit's card modules, for relative module names (pkg-config p11-kit-1 p11_module_path)")

configure_file(${CMAKE_CURRENT_LIST_DIR}/build_settings.hpp.in ${TARVIKVX_GENERATED_DIR}/build_settings.hpp @ONLY)
