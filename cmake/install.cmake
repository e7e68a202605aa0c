# What `cmake --install` puts where, and the Debian package made of the same by `cpack -G DEB`.
#
#   PREFIX/lib/pushscan/Launcher.app/Contents/{MacOS/{Launcher,pushscan-desktop},Info.plist,Resources/}
#   PREFIX/lib/pushscan/pushscan-wrapper          the executable pushscan-wrap copies into bundles
#   PREFIX/lib/pushscan/pushscan-press            the root path: scanbd's script= where it runs as root
#   PREFIX/lib/pushscan/examples/Orlavo.app/      the stand-in, as an example to link in for a try
#   PREFIX/bin/{pushscan-event,pushscan-explain,plist-dump,pushscan-wrap,pushscan-session}
#   PREFIX/share/man/man1/, man5/                 one page per tool, and press.conf(5)
#   PREFIX/sbin/pushscan-setup                   sets the button up, checks it, undoes it (man8)
#   PREFIX/share/pushscan/press.conf              the settings' template (/etc/pushscan/press.conf)
#   PREFIX/share/pushscan/scanbd/                 the root path's scanbd actions, the old script's
#                                                 place (it runs pushscan-press) and template name
#   PREFIX/share/dbus-1/system.d/pushscan-scanbd.conf  lets a root scanbd own its bus name
#   PREFIX/share/doc/pushscan-launcher/           the README, the set-up by hand (setup.md) and
#                                                 the copyright file
#   PREFIX/bin/pushscan-listen                    the listener in the user's graphical session
#   PREFIX/lib/systemd/user/pushscan-listen.service, enabled for every user through
#   PREFIX/lib/systemd/user/graphical-session.target.wants/
#   /etc/xdg/autostart/pushscan-listen.desktop    for desktops without graphical-session.target
#                                                 (PREFIX/etc/xdg/autostart for another PREFIX)
#
# The bundle's Resources folder is installed empty: it is where the user puts their scanning
# application as Orlavo.app (a symbolic link is enough). Shipping the stand-in there would make
# every press start a program that scans nothing.
include(GNUInstallDirs)

set(PSL_INSTALL_LIB lib/pushscan)
set(PSL_INSTALL_BUNDLE ${PSL_INSTALL_LIB}/Launcher.app)
set(PSL_INSTALL_EXAMPLE ${PSL_INSTALL_LIB}/examples/Orlavo.app)

install(TARGETS Launcher RUNTIME DESTINATION ${PSL_INSTALL_BUNDLE}/Contents/MacOS)
if(TARGET pushscan-desktop)
  install(TARGETS pushscan-desktop RUNTIME DESTINATION ${PSL_INSTALL_BUNDLE}/Contents/MacOS)
endif()
install(FILES ${PROJECT_SOURCE_DIR}/launcher/Info.plist DESTINATION ${PSL_INSTALL_BUNDLE}/Contents)
install(DIRECTORY DESTINATION ${PSL_INSTALL_BUNDLE}/Contents/Resources)

install(TARGETS pushscan-event pushscan-explain plist-dump pushscan-wrap pushscan-session RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS pushscan-wrapper pushscan-press RUNTIME DESTINATION ${PSL_INSTALL_LIB})

install(TARGETS Orlavo RUNTIME DESTINATION ${PSL_INSTALL_EXAMPLE}/Contents/MacOS)
install(FILES ${PROJECT_SOURCE_DIR}/tools/orlavo/Info.plist DESTINATION ${PSL_INSTALL_EXAMPLE}/Contents)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/tools/orlavo/Database/
        DESTINATION ${PSL_INSTALL_EXAMPLE}/Contents/PlugIns/Database
        FILES_MATCHING PATTERN "*.plist")

# Man pages, compressed as Debian keeps them, each in its section's folder; psl_man_pages
# (below, once every page is known) builds them all.
set(PSL_MAN_OUTPUTS)
function(psl_man_page source section)
  get_filename_component(name ${source} NAME)
  set(output ${CMAKE_BINARY_DIR}/man/${name}.gz)
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
    COMMAND gzip -9 -n -c ${source} > ${output}
    DEPENDS ${source} VERBATIM)
  install(FILES ${output} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
  set(PSL_MAN_OUTPUTS ${PSL_MAN_OUTPUTS} ${output} PARENT_SCOPE)
endfunction()
set(PSL_MAN_PAGES pushscan-launcher pushscan-event pushscan-explain plist-dump pushscan-wrap
  pushscan-session)
if(TARGET pushscan-listen)
  list(APPEND PSL_MAN_PAGES pushscan-listen)
endif()
foreach(page ${PSL_MAN_PAGES})
  psl_man_page(${PROJECT_SOURCE_DIR}/tools/man/${page}.1 1)
endforeach()
# The settings file's page.
psl_man_page(${PROJECT_SOURCE_DIR}/tools/man/press.conf.5 5)

install(FILES ${PROJECT_SOURCE_DIR}/press/press.conf DESTINATION ${CMAKE_INSTALL_DATADIR}/pushscan)
# The root path's: its actions for scanbd.conf, and the old script's place, for a scanbd.conf
# that still names it; the template under its old name too.
install(PROGRAMS ${PROJECT_SOURCE_DIR}/contrib/scanbd/pushscan-scanbd
        DESTINATION ${CMAKE_INSTALL_DATADIR}/pushscan/scanbd)
install(FILES ${PROJECT_SOURCE_DIR}/contrib/scanbd/scanbd-actions.conf
        DESTINATION ${CMAKE_INSTALL_DATADIR}/pushscan/scanbd)
install(FILES ${PROJECT_SOURCE_DIR}/press/press.conf
        DESTINATION ${CMAKE_INSTALL_DATADIR}/pushscan/scanbd RENAME pushscan-scanbd.conf)
# The root path only: lets scanbd, run as root, own its bus name beside Debian's policy (which
# lets only saned). The recommended set-up, scanbd at saned, needs none of it.
install(FILES ${PROJECT_SOURCE_DIR}/contrib/scanbd/pushscan-scanbd-dbus.conf
        DESTINATION ${CMAKE_INSTALL_DATADIR}/dbus-1/system.d RENAME pushscan-scanbd.conf)
# The scanner service, where it is built: its program, unit, bus policy and page.
if(TARGET pushscan-scannerd)
  install(TARGETS pushscan-scannerd RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
  install(FILES ${PROJECT_SOURCE_DIR}/contrib/scannerd/pushscan-scannerd.service
          DESTINATION lib/systemd/system)
  install(FILES ${PROJECT_SOURCE_DIR}/contrib/scannerd/pushscan-scannerd-dbus.conf
          DESTINATION ${CMAKE_INSTALL_DATADIR}/dbus-1/system.d RENAME pushscan-scannerd.conf)
  psl_man_page(${PROJECT_SOURCE_DIR}/scannerd/pushscan-scannerd.8 8)
endif()
# The one-command set-up, built with the scanner service.
if(TARGET pushscan-setup)
  install(TARGETS pushscan-setup RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
  psl_man_page(${PROJECT_SOURCE_DIR}/setup/pushscan-setup.8 8)
endif()
add_custom_target(psl_man_pages ALL DEPENDS ${PSL_MAN_OUTPUTS})
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/doc/setup.md
              ${PROJECT_SOURCE_DIR}/contrib/debian/copyright
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/pushscan-launcher)

# The listener, its user unit and its autostart entry. The unit is enabled for every user by a
# link the package ships (removed with it); one user turns it off with `systemctl --user mask`.
if(TARGET pushscan-listen)
  install(TARGETS pushscan-listen RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  # The unit and the entry name the program where this install puts it, so they are made at
  # install time, for the prefix then in force (/usr for the package).
  install(CODE "
    set(PSL_LISTEN_BIN \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/pushscan-listen\")
    foreach(_psl_file pushscan-listen.service pushscan-listen.desktop)
      configure_file(\"${PROJECT_SOURCE_DIR}/contrib/systemd/\${_psl_file}.in\"
                     \"${CMAKE_BINARY_DIR}/listen/installed/\${_psl_file}\" @ONLY)
    endforeach()
    file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/lib/systemd/user\" TYPE FILE
         FILES \"${CMAKE_BINARY_DIR}/listen/installed/pushscan-listen.service\")
    # Desktops read autostart entries from /etc/xdg only: there for the package (prefix /usr),
    # in the prefix for any other, so that an install into a scratch prefix stays inside it.
    if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
      set(_psl_autostart /etc/xdg/autostart)
    else()
      set(_psl_autostart \"\${CMAKE_INSTALL_PREFIX}/etc/xdg/autostart\")
    endif()
    file(INSTALL DESTINATION \"\${_psl_autostart}\" TYPE FILE
         FILES \"${CMAKE_BINARY_DIR}/listen/installed/pushscan-listen.desktop\")
  ")
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/listen/wants)
  file(CREATE_LINK ../pushscan-listen.service
       ${CMAKE_BINARY_DIR}/listen/wants/pushscan-listen.service SYMBOLIC)
  install(FILES ${CMAKE_BINARY_DIR}/listen/wants/pushscan-listen.service
          DESTINATION lib/systemd/user/graphical-session.target.wants)
endif()

# The Debian package: `cpack -G DEB` in the build folder.
set(CPACK_PACKAGE_NAME pushscan-launcher)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Push-scan launcher developers")
set(CPACK_PACKAGE_CONTACT "Push-scan launcher developers <pushscan@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "starts or raises the scanning application when a scanner's scan button is pressed")
set(CPACK_PACKAGE_DESCRIPTION
    "The launcher reads the event file a button press leaves in /tmp, resolves the device's\n\
driver from the scanning application's device database, and brings the running instance\n\
to the front or starts a new one with the request as its arguments. The package also holds\n\
pushscan-event (press the button from a script), pushscan-explain (what a run would do and\n\
why), plist-dump, pushscan-wrap (put any scanning program behind the launcher),\n\
pushscan-listen (started in every user's graphical session: it hears scanbd's presses on the\n\
system bus and starts the launcher there, with scanbd at Debian's defaults) and, for a scanbd\n\
kept at user = root, the press program with pushscan-session. Where it is built,\n\
pushscan-scannerd serves the local scanners to scanning programs on loopback (SANE's network\n\
protocol) and keeps their buttons working while the programs use them, and pushscan-setup sets\n\
the button up in one command and undoes it.")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS scanbd)
# Undoes pushscan-setup and removes the user's link to the scanning application with the package
# (contrib/debian/prerm).
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/contrib/debian/prerm)
# The listener's autostart entry lies in /etc: a file the administrator may change (conffiles).
if(TARGET pushscan-listen)
  list(APPEND CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/contrib/debian/conffiles)
endif()
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
