# The Debian package: install rules in the layout of the installed system and the CPack DEB settings.
# `scripts/package` builds it; `cpack --config <build>/CPackConfig.cmake` makes it from any build folder.
#
#   /usr/lib/tarvikvx-helper/tarvikvx-helper     the executable (TARVIKVX_DEB_EXECUTABLE; the updater
#   /usr/lib/tarvikvx-helper/appsettings.json     picks the DEB update kind when it runs from there);
#                                                 the settings are a link to the conffile below
#   /etc/tarvikvx-helper/appsettings.json         the administrator's settings: a conffile, so dpkg keeps
#                                                 an edited one across upgrades (and asks when both changed)
#   /usr/bin/tarvikvx-helper                      relative link to the executable
#   /usr/share/applications/tarvikvx-helper.desktop  the launcher in the applications menu, which is
#                                                 also the autostart entry
#   /etc/xdg/autostart/tarvikvx-helper.desktop    started with the desktop session (a link, see below)
#   /usr/share/icons/hicolor/64x64/               the application icon and the KVX document icon
#   /usr/share/tarvikvx-helper/                   the menu-bar images
#   /usr/share/doc/tarvikvx-helper/               README.md, copyright, changelog.gz
#
# No manual page: one makes man-db rebuild its index on every install and removal, which on a busy
# machine costs each a minute; the README under /usr/share/doc tells what a manual page would.

# Everything lives under /usr (and /etc), so a plain `cmake --install` lays out the same system.
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX "/usr" CACHE PATH "Install prefix" FORCE)
endif()

set(TARVIKVX_PACKAGE_MAINTAINER "Tarvi KVX <destek@tarvikvx.example>" CACHE STRING
    "Maintainer of the Debian package (name <address>)")
set(TARVIKVX_PACKAGE_COPYRIGHT "2025 Tarvi KVX" CACHE STRING "Copyright holder named in the package's copyright file")
set(TARVIKVX_PACKAGE_LICENSE "proprietary" CACHE STRING "Short license name in the package's copyright file")
set(TARVIKVX_PACKAGE_LICENSE_TEXT "Tüm hakları saklıdır." CACHE STRING "License text in the package's copyright file")

if(NOT TARVIKVX_DEB_EXECUTABLE MATCHES "^/usr/([^/].*)/([^/]+)$")
  message(FATAL_ERROR "TARVIKVX_DEB_EXECUTABLE must be an absolute path under /usr, got '${TARVIKVX_DEB_EXECUTABLE}'")
endif()
set(_lib_rel "${CMAKE_MATCH_1}")
set(_exe_name "${CMAKE_MATCH_2}")
if(NOT _exe_name STREQUAL "tarvikvx-helper")
  message(FATAL_ERROR "TARVIKVX_DEB_EXECUTABLE must name the file tarvikvx-helper, got '${_exe_name}'")
endif()
set(TARVIKVX_PACKAGE_LIB_DIR "/usr/${_lib_rel}")
set(_pkg tarvikvx-helper)
set(TARVIKVX_PACKAGE_DATA_DIR "/usr/share/${_pkg}")
set(TARVIKVX_AUTOSTART_NAME "${_pkg}.desktop")
# The release date of this version, in the changelog.
set(TARVIKVX_PACKAGE_DATE "Tue, 16 Dec 2025 12:00:00 +0300")

set(CPACK_PACKAGE_NAME ${_pkg})
set(CPACK_PACKAGE_VERSION ${TARVIKVX_VERSION})
set(CPACK_PACKAGE_CONTACT "${TARVIKVX_PACKAGE_MAINTAINER}")

set(_out ${CMAKE_BINARY_DIR}/package)
file(MAKE_DIRECTORY ${_out})
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/packaging/tarvikvx-helper.desktop.in ${_out}/${TARVIKVX_AUTOSTART_NAME} @ONLY)
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/packaging/copyright.in ${_out}/copyright @ONLY)
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/packaging/changelog.in ${_out}/changelog @ONLY)

# Debian wants the changelog compressed at the highest level and without a time stamp.
find_program(TARVIKVX_GZIP gzip REQUIRED)
add_custom_command(OUTPUT ${_out}/changelog.gz
  COMMAND ${TARVIKVX_GZIP} -9nc ${_out}/changelog > ${_out}/changelog.gz
  DEPENDS ${_out}/changelog VERBATIM)
add_custom_target(tarvikvx_package_files ALL DEPENDS ${_out}/changelog.gz)

# Links are made here and installed as links.
file(RELATIVE_PATH _bin_to_exe /usr/bin "${TARVIKVX_DEB_EXECUTABLE}")
file(CREATE_LINK ${_bin_to_exe} ${_out}/bin-link SYMBOLIC)
# A link, not a file: a file under /etc must be a conffile, and dpkg keeps conffiles after `dpkg -r`,
# which would leave the session starting a helper that is gone. Whoever wants it off for a user puts
# a copy with Hidden=true into ~/.config/autostart.
file(CREATE_LINK /usr/share/applications/${TARVIKVX_AUTOSTART_NAME} ${_out}/autostart-link SYMBOLIC)

install(TARGETS tarvikvx-helper RUNTIME DESTINATION ${_lib_rel})
# The settings beside the executable point to the conffile, which dpkg removes only on purge.
file(CREATE_LINK /etc/${_pkg}/appsettings.json ${_out}/appsettings-link SYMBOLIC)
install(FILES ${_out}/appsettings-link DESTINATION ${_lib_rel} RENAME appsettings.json)
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/packaging/appsettings.json DESTINATION /etc/${_pkg})
file(WRITE ${_out}/conffiles "/etc/${_pkg}/appsettings.json\n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${_out}/conffiles)
install(FILES ${_out}/bin-link DESTINATION bin RENAME ${_pkg})
install(FILES ${_out}/${TARVIKVX_AUTOSTART_NAME} DESTINATION share/applications)
install(FILES ${TARVIKVX_ICON_FILES} DESTINATION share/${_pkg})
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/packaging/icons/tarvikvx-helper.png DESTINATION share/icons/hicolor/64x64/apps)
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/packaging/icons/application-x-tarvikvx-kvx.png
        DESTINATION share/icons/hicolor/64x64/mimetypes)
install(FILES ${_out}/autostart-link DESTINATION /etc/xdg/autostart RENAME ${TARVIKVX_AUTOSTART_NAME})
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/README.md ${_out}/copyright ${_out}/changelog.gz
        DESTINATION share/doc/${_pkg})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_VENDOR "Tarvi KVX")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Tarvi KVX web düzenleyicisi için e-imza ve yerel dosya yardımcısı")
# The extended description; CPack puts the summary above it and indents it.
set(CPACK_PACKAGE_DESCRIPTION "Tarvi KVX Helper kullanıcı oturumunda arka planda çalışır ve tarayıcıda
açık Tarvi KVX web düzenleyicisinin e-imza kartını (kart üreticisinin PKCS #11
sürücüsüyle) ve yerel dosyaları kullanmasını sağlar. Yalnızca 127.0.0.1
üzerinde küçük bir JSON arayüzü sunar ve masaüstü oturumu açılırken
kendiliğinden başlar.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${TARVIKVX_SITE_URL}")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Opening addresses, and the privilege prompt of package updates. Notifications need nothing: they go
# to the desktop's notification service over the session bus.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils, pkexec")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
