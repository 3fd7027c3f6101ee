# What `cmake --install` puts beside the two programs (their manuals, the settings file's
# manual, the AppStream metainfo, the licence and the examples for a service), and the Debian
# package of a Release build (scripts/package). The programs, the desktop entry and the icons
# are installed where they are built (app/, cli/, res/images/); no tool of tools/ and nothing
# of tests/ or bench/ is installed.
include(GNUInstallDirs)

set(velmoran_docdir "${CMAKE_INSTALL_DATADIR}/doc/velmoran")

# Manuals are compressed as Debian's policy wants them; man reads them either way.
set(velmoran_manuals
  "${PROJECT_SOURCE_DIR}/app/velmoran.1"
  "${PROJECT_SOURCE_DIR}/cli/velmoran-scan.1"
  "${PROJECT_SOURCE_DIR}/packaging/microsoft365.conf.5")
set(velmoran_compressed)
foreach(manual ${velmoran_manuals})
  get_filename_component(name "${manual}" NAME)
  string(REGEX REPLACE "^.*\\.([0-9])$" "\\1" section "${name}")
  set(compressed "${PROJECT_BINARY_DIR}/man/${name}.gz")
  add_custom_command(OUTPUT "${compressed}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${PROJECT_BINARY_DIR}/man"
    COMMAND gzip -9nc "${manual}" > "${compressed}"
    DEPENDS "${manual}"
    COMMENT "Compressing ${name}"
    VERBATIM)
  list(APPEND velmoran_compressed "${compressed}")
  install(FILES "${compressed}" DESTINATION "${CMAKE_INSTALL_MANDIR}/man${section}")
endforeach()
add_custom_target(velmoran_manuals ALL DEPENDS ${velmoran_compressed})

install(FILES "${PROJECT_SOURCE_DIR}/packaging/velmoran.metainfo.xml"
        DESTINATION "${CMAKE_INSTALL_DATADIR}/metainfo")
install(FILES "${PROJECT_SOURCE_DIR}/packaging/copyright" DESTINATION "${velmoran_docdir}")
install(FILES
  "${PROJECT_SOURCE_DIR}/packaging/examples/velmoran-scan.service"
  "${PROJECT_SOURCE_DIR}/packaging/examples/velmoran-scan.timer"
  "${PROJECT_SOURCE_DIR}/packaging/examples/velmoran-scan.conf"
  "${PROJECT_SOURCE_DIR}/packaging/examples/microsoft365.conf"
  DESTINATION "${velmoran_docdir}/examples")

# The changelog a Debian package carries, made from the version.
set(velmoran_changelog "${PROJECT_BINARY_DIR}/packaging/changelog.gz")
# (SOURCE_DATE_EPOCH, when set, fixes the date, as reproducible builds want.)
string(TIMESTAMP velmoran_changelog_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file("${PROJECT_SOURCE_DIR}/packaging/changelog.in"
               "${PROJECT_BINARY_DIR}/packaging/changelog" @ONLY)
add_custom_command(OUTPUT "${velmoran_changelog}"
  COMMAND gzip -9nc "${PROJECT_BINARY_DIR}/packaging/changelog" > "${velmoran_changelog}"
  DEPENDS "${PROJECT_BINARY_DIR}/packaging/changelog"
  VERBATIM)
add_custom_target(velmoran_changelog ALL DEPENDS "${velmoran_changelog}")
install(FILES "${velmoran_changelog}" DESTINATION "${velmoran_docdir}")

# ---- the Debian package ----
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velmoran)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "The Velmoran Authors")
set(CPACK_PACKAGE_CONTACT "The Velmoran Authors <authors@velmoran.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "find which Exchange mailbox owners work with an offline store")
# CPack puts the summary first and indents each of these lines; an empty line is a paragraph.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
"Velmoran tells the administrator of an Exchange organisation which mailbox
owners work with an offline store (OST) and which do not. It checks the typed
domain account, lists the mailboxes with one directory search, opens every
mailbox with administrative rights and files it under OST Users, Non-OST
Users or Errors, which can be copied, pruned and saved as a CSV report.

Mailboxes in Exchange Online are tested over Microsoft Graph. The package
holds the window (velmoran) and the command-line scan (velmoran-scan) for
cron jobs and systemd timers, with example units.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES TRUE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION mail)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Loaded by Cyrus SASL at run time for the Kerberos bind on Active Directory, so
# dpkg-shlibdeps cannot see it.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libsasl2-modules-gssapi-mit")
# The window's dialog font (DejaVu Sans Condensed) and the About box's link opener.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-dejavu-extra, xdg-utils")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
include(CPack)
