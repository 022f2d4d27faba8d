# What `cmake --install` places, and the Debian packages CPack builds of it.
include(GNUInstallDirs)
# Installing builds nothing of its own: the tests need not be built for a
# package.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

# Debian keeps units in /lib/systemd/system; other prefixes get theirs.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(VOSTREL_DEFAULT_UNIT_DIR "/lib/systemd/system")
else()
  set(VOSTREL_DEFAULT_UNIT_DIR "${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
endif()
set(VOSTREL_SYSTEMD_UNIT_DIR "${VOSTREL_DEFAULT_UNIT_DIR}" CACHE PATH "Where the systemd unit goes")

set(VOSTREL_SBINDIR "${CMAKE_INSTALL_FULL_SBINDIR}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/vostreld.service ${PROJECT_BINARY_DIR}/vostreld.service @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/vostrel-web.service ${PROJECT_BINARY_DIR}/vostrel-web.service @ONLY)

# The daemon runs its session holder from its own directory.
install(TARGETS vostreld vostrel-session RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
install(FILES ${CMAKE_CURRENT_LIST_DIR}/vostreld.pam DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/pam.d
        RENAME vostreld)
install(TARGETS vostrel-attach RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# Manual pages and the changelog go compressed, as Debian has them.
function(vostrel_gzip source output)
  add_custom_command(
    OUTPUT ${output}
    COMMAND gzip -9n -c ${source} > ${output}
    DEPENDS ${source})
endfunction()
vostrel_gzip(${CMAKE_CURRENT_LIST_DIR}/vostreld.8 ${PROJECT_BINARY_DIR}/vostreld.8.gz)
vostrel_gzip(${CMAKE_CURRENT_LIST_DIR}/vostrel-session.8 ${PROJECT_BINARY_DIR}/vostrel-session.8.gz)
vostrel_gzip(${PROJECT_SOURCE_DIR}/tools/attach/vostrel-attach.1 ${PROJECT_BINARY_DIR}/vostrel-attach.1.gz)
vostrel_gzip(${CMAKE_CURRENT_LIST_DIR}/vostrel-web.8 ${PROJECT_BINARY_DIR}/vostrel-web.8.gz)
vostrel_gzip(${CMAKE_CURRENT_LIST_DIR}/debian/changelog ${PROJECT_BINARY_DIR}/changelog.Debian.gz)
add_custom_target(
  vostrel_documents ALL DEPENDS ${PROJECT_BINARY_DIR}/vostreld.8.gz ${PROJECT_BINARY_DIR}/vostrel-session.8.gz
                                ${PROJECT_BINARY_DIR}/vostrel-attach.1.gz
                                ${PROJECT_BINARY_DIR}/vostrel-web.8.gz ${PROJECT_BINARY_DIR}/changelog.Debian.gz)
install(FILES ${PROJECT_BINARY_DIR}/vostreld.8.gz ${PROJECT_BINARY_DIR}/vostrel-session.8.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES ${PROJECT_BINARY_DIR}/vostrel-attach.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_BINARY_DIR}/vostreld.service DESTINATION ${VOSTREL_SYSTEMD_UNIT_DIR})
if(VOSTREL_WEB)
  install(TARGETS vostrel-web RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
  install(FILES ${VOSTREL_PAGE_DIR}/index.html ${VOSTREL_PAGE_DIR}/vostrel.js ${VOSTREL_PAGE_DIR}/xterm.css
                ${VOSTREL_PAGE_DIR}/page.css ${VOSTREL_PAGE_DIR}/login.html ${VOSTREL_PAGE_DIR}/login.js
                ${VOSTREL_PAGE_DIR}/favicon.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/vostrel-web)
  install(FILES ${PROJECT_BINARY_DIR}/vostrel-web.service ${CMAKE_CURRENT_LIST_DIR}/vostrel-web.socket
          DESTINATION ${VOSTREL_SYSTEMD_UNIT_DIR})
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/vostrel-web.pam DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/pam.d
          RENAME vostrel-web)
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/vostrel-web.default DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/default
          RENAME vostrel-web)
  install(FILES ${PROJECT_BINARY_DIR}/vostrel-web.8.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
endif()

# Debian's documents.
set(VOSTREL_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/vostreld)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/debian/copyright DESTINATION ${VOSTREL_DOC_DIR})
# The reverse proxies' configurations the tests run.
install(DIRECTORY ${CMAKE_CURRENT_LIST_DIR}/proxies/ DESTINATION ${VOSTREL_DOC_DIR}/examples)
install(FILES ${PROJECT_BINARY_DIR}/changelog.Debian.gz DESTINATION ${VOSTREL_DOC_DIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vostreld)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
# The package holds the paths this build was configured for (scripts/package
# configures /usr).
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_PACKAGE_CONTACT "vostreld maintainers <maintainers@vostreld.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "login shells on pseudo-terminals for a local web front end")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "vostreld is a small root daemon that keeps a pseudo-terminal with an
 account's login shell for each browser session of a local web front end,
 which drives it with JSON requests over a UNIX socket. vostrel-attach
 attaches a terminal to one of its sessions; vostrel-web serves a browser
 terminal for them.")
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The libraries are found by dpkg-shlibdeps; the maintainer scripts need
# deb-systemd-helper and deb-systemd-invoke, and adduser for vostrel-web's
# account; the PAM service file includes libpam-runtime's common files.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "init-system-helpers (>= 1.52), adduser, libpam-runtime")
# The page sends and takes files with rz and sz from lrzsz, where the host has them.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "lrzsz")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_LIST_DIR}/debian/postinst ${CMAKE_CURRENT_LIST_DIR}/debian/prerm
    ${CMAKE_CURRENT_LIST_DIR}/debian/postrm ${CMAKE_CURRENT_LIST_DIR}/debian/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
if(CMAKE_CROSSCOMPILING)
  # dpkg-shlibdeps finds the target's libraries through the multiarch paths.
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${VOSTREL_DEB_ARCH})
endif()
set(CPACK_STRIP_FILES ON)
include(CPack)
