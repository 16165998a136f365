# The Debian package (cpack -G DEB, from the build folder): the programs, the
# unit, the sysusers file, the manual pages, and maintainer scripts that
# create the state folder and an empty directory on the first install.
# Installed as a DESTDIR image under /usr, so that the unit names
# /usr/sbin/pindar and lands in /usr/lib/systemd/system.
set(VELMORA_PACKAGE_NAME velmora-addressbook)
set(VELMORA_PACKAGE_DOC share/doc/${VELMORA_PACKAGE_NAME})

find_program(GZIP_PROGRAM gzip REQUIRED)
set(changelog_gz ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz)
add_custom_command(OUTPUT ${changelog_gz}
                   COMMAND ${GZIP_PROGRAM} -9n -c ${CMAKE_CURRENT_SOURCE_DIR}/changelog > ${changelog_gz}
                   DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/changelog)
add_custom_target(package_changelog ALL DEPENDS ${changelog_gz})
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/copyright ${changelog_gz}
        DESTINATION ${VELMORA_PACKAGE_DOC})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${VELMORA_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Velmora address book project")
set(CPACK_PACKAGE_CONTACT "Velmora address book project <velmora-dev@lists.velmora.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "address-book agent (LDAP) and audit tool of the Velmora messaging server")
# The summary above is the first line; this is the rest.
string(CONCAT CPACK_DEBIAN_PACKAGE_DESCRIPTION
       "pindar answers the address-book lookups of mail clients over LDAP and\n"
       "LDAP over TLS, from index files it rebuilds from the messaging server's\n"
       "directory; qrtaudit audits the server's users; dirtool administers the\n"
       "directory (imports of LDIF exports of people included); btrvdump prints\n"
       "the index files.  The agent runs as the system user velmora in a\n"
       "hardened systemd service, with its state in /var/lib/velmora.")
set(CPACK_DEBIAN_PACKAGE_SECTION mail)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The maintainer script creates the user with systemd-sysusers.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "systemd | systemd-standalone-sysusers | systemd-sysusers")
set(CPACK_SET_DESTDIR ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_SOURCE_DIR}/postinst ${CMAKE_CURRENT_SOURCE_DIR}/prerm
    ${CMAKE_CURRENT_SOURCE_DIR}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
