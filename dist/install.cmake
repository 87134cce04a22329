# install.cmake -- what a station installs besides the programs: the man
# pages, the systemd template unit with its sysusers.d and tmpfiles.d
# entries, the udev rule for the FireWire nodes, the rsyslog and logrotate
# rules, the configuration directory, the
# example environment files and the README.  The Debian package is this
# install with the prefix /usr (debian/rules), so whatever is installed here
# is packaged too.
#
#   cmake -S . -B build -DCMAKE_INSTALL_PREFIX=/usr
#   sudo cmake --install build
#
# puts the programs in /usr/bin, the unit in /usr/lib/systemd/system and the
# rules under /etc.  The configuration directory follows the usual rule: the
# prefix's etc/, except for the prefix /usr, whose configuration lives in
# /etc; an absolute CMAKE_INSTALL_SYSCONFDIR is taken as it is.  Both the
# unit's paths and that choice are made at install time, so
# `cmake --install build --prefix DIR` yields a tree whose unit names DIR's
# own program.
include(GNUInstallDirs)

set(KV_DIST_DIR ${CMAKE_CURRENT_LIST_DIR})

# Every program's page, a new program's too.
file(GLOB KV_MAN_PAGES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/man/*.1)
install(FILES ${KV_MAN_PAGES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${KV_DIST_DIR}/korvane.env.example ${KV_DIST_DIR}/korvane-dv1394.env.example
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

install(CODE "
  set(kv_prefix \"\${CMAKE_INSTALL_PREFIX}\")
  set(kv_sysconf \"${CMAKE_INSTALL_SYSCONFDIR}\")
  if(IS_ABSOLUTE \"\${kv_sysconf}\")
    set(KV_ETCDIR \"\${kv_sysconf}\")
  elseif(kv_prefix STREQUAL \"/usr\")
    set(KV_ETCDIR \"/\${kv_sysconf}\")
  else()
    set(KV_ETCDIR \"\${kv_prefix}/\${kv_sysconf}\")
  endif()
  set(KV_BINDIR \"\${kv_prefix}/${CMAKE_INSTALL_BINDIR}\")

  set(kv_unit_dir \"\${kv_prefix}/lib/systemd/system\")
  configure_file(\"${KV_DIST_DIR}/korvane@.service.in\"
                 \"${PROJECT_BINARY_DIR}/dist/korvane@.service\" @ONLY)
  file(INSTALL \"${PROJECT_BINARY_DIR}/dist/korvane@.service\"
       DESTINATION \"\${kv_unit_dir}\")
  file(INSTALL \"${KV_DIST_DIR}/korvane.sysusers\"
       DESTINATION \"\${kv_prefix}/lib/sysusers.d\"
       RENAME korvane.conf)
  file(INSTALL \"${KV_DIST_DIR}/korvane.tmpfiles\"
       DESTINATION \"\${kv_prefix}/lib/tmpfiles.d\"
       RENAME korvane.conf)
  file(INSTALL \"${KV_DIST_DIR}/korvane-firewire.rules\"
       DESTINATION \"\${kv_prefix}/lib/udev/rules.d\"
       RENAME 60-korvane-firewire.rules)
  file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${KV_ETCDIR}/korvane\")

  file(INSTALL \"${KV_DIST_DIR}/korvane-rsyslog.conf\"
       DESTINATION \"\${KV_ETCDIR}/rsyslog.d\"
       RENAME 30-korvane.conf)
  file(INSTALL \"${KV_DIST_DIR}/korvane.logrotate\"
       DESTINATION \"\${KV_ETCDIR}/logrotate.d\"
       RENAME korvane)
")
