# The installed application and its packages: `cpack -G "DEB;RPM"` in a
# build folder (scripts/package.sh builds the release preset's). The layout
# is /usr/bin/kestrune with its desktop module in /usr/lib/<multiarch>/kestrune
# (a private folder, where ldconfig never looks), the
# desktop entry (the kestrune:// handler), icons drawn from the page's logo,
# AppStream metadata, the manual page and the copyright file. Packages
# carry no maintainer scripts: the desktop database and the icon cache are
# brought up to date by their own packages' triggers.
set(_kes_pkg_src ${PROJECT_SOURCE_DIR}/packaging/linux)
set(_kes_pkg_out ${PROJECT_BINARY_DIR}/package-files)
set(_kes_app_id app.kestrune.Kestrune)
set(_kes_logo ${PROJECT_SOURCE_DIR}/web/src/ui/logo.svg)
set(_kes_icon_sizes 16 24 32 48 64 128 256 512)

# Installing never builds everything (tests, benchmarks): the package
# script builds what the package holds.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

find_program(KES_RSVG_CONVERT rsvg-convert)
find_program(KES_GZIP gzip)

set(_kes_pkg_files)
foreach(_size IN LISTS _kes_icon_sizes)
  set(_png ${_kes_pkg_out}/icons/${_size}/${_kes_app_id}.png)
  add_custom_command(
    OUTPUT ${_png}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_kes_pkg_out}/icons/${_size}
    COMMAND ${KES_RSVG_CONVERT} --width=${_size} --height=${_size} --output=${_png} ${_kes_logo}
    DEPENDS ${_kes_logo}
    VERBATIM)
  list(APPEND _kes_pkg_files ${_png})
  install(FILES ${_png} DESTINATION share/icons/hicolor/${_size}x${_size}/apps)
endforeach()

# Text files that carry the version, then gzip -9n (no name, no time: the
# same input gives the same bytes).
foreach(_doc kestrune.1 changelog)
  configure_file(${_kes_pkg_src}/${_doc} ${_kes_pkg_out}/${_doc} @ONLY)
  add_custom_command(
    OUTPUT ${_kes_pkg_out}/${_doc}.gz
    COMMAND ${KES_GZIP} -9nkf ${_kes_pkg_out}/${_doc}
    DEPENDS ${_kes_pkg_out}/${_doc}
    VERBATIM)
  list(APPEND _kes_pkg_files ${_kes_pkg_out}/${_doc}.gz)
endforeach()
configure_file(${_kes_pkg_src}/${_kes_app_id}.metainfo.xml ${_kes_pkg_out}/${_kes_app_id}.metainfo.xml @ONLY)

if(KES_RSVG_CONVERT AND KES_GZIP)
  add_custom_target(kes_package_files ALL DEPENDS ${_kes_pkg_files})
else()
  add_custom_target(kes_package_files
    COMMAND ${CMAKE_COMMAND} -E echo "the package files need rsvg-convert and gzip (scripts/setup.sh)"
    COMMAND false)
endif()

install(TARGETS kestrune RUNTIME DESTINATION ${KES_INSTALL_BINDIR})
install(TARGETS kestrune_desktop LIBRARY DESTINATION ${KES_INSTALL_MODULEDIR}
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
install(FILES ${_kes_pkg_src}/${_kes_app_id}.desktop DESTINATION share/applications)
install(FILES ${_kes_pkg_out}/${_kes_app_id}.metainfo.xml DESTINATION share/metainfo)
install(FILES ${_kes_logo} DESTINATION share/icons/hicolor/scalable/apps RENAME ${_kes_app_id}.svg)
install(FILES ${_kes_pkg_out}/kestrune.1.gz DESTINATION share/man/man1)
install(FILES ${_kes_pkg_src}/copyright ${_kes_pkg_out}/changelog.gz DESTINATION share/doc/kestrune)

set(CPACK_GENERATOR "DEB;RPM")
set(CPACK_PACKAGE_NAME kestrune)
set(CPACK_PACKAGE_VENDOR Kestrune)
set(CPACK_PACKAGE_CONTACT "Kestrune maintainers <maintainers@kestrune.app>")
set(CPACK_PACKAGE_HOMEPAGE_URL https://kestrune.app)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "gateway between AI applications and MCP servers")
set(CPACK_PACKAGE_DESCRIPTION
    "Kestrune stands between AI client applications (editors and chat\n"
    "assistants that speak the Model Context Protocol) and the MCP servers\n"
    "they use. For each server enabled in its window it rewrites the client's\n"
    "entry so the client reaches the server through Kestrune's local gateway,\n"
    "which applies a per-method policy to every tool call and keeps an\n"
    "activity log.")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_OUTPUT_FILE_PREFIX ${PROJECT_BINARY_DIR}/packages)

# kestrune_<version>_<arch>.deb; dependencies from the binaries' own needs.
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

# kestrune-<version>-1.<arch>.rpm; rpmbuild's own dependency finder reads
# the binaries. Folders the system's packages own stay theirs.
set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
set(CPACK_RPM_PACKAGE_LICENSE "LicenseRef-proprietary")
set(CPACK_RPM_PACKAGE_GROUP "Applications/Internet")
set(CPACK_RPM_PACKAGE_URL ${CPACK_PACKAGE_HOMEPAGE_URL})
set(CPACK_RPM_SPEC_MORE_DEFINE "%define _build_id_links none")
set(_kes_rpm_system_folders /usr/share/applications /usr/share/icons /usr/share/icons/hicolor
    /usr/share/icons/hicolor/scalable /usr/share/icons/hicolor/scalable/apps /usr/share/man /usr/share/man/man1
    /usr/share/metainfo ${CMAKE_INSTALL_FULL_LIBDIR})
foreach(_size IN LISTS _kes_icon_sizes)
  list(APPEND _kes_rpm_system_folders /usr/share/icons/hicolor/${_size}x${_size}
       /usr/share/icons/hicolor/${_size}x${_size}/apps)
endforeach()
set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION ${_kes_rpm_system_folders})

include(CPack)
