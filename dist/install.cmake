# install.cmake -- what a station installs besides the programs: the man
# pages, the systemd template unit, the rsyslog and logrotate rules and the
# example environment file.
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

install(FILES ${PROJECT_SOURCE_DIR}/man/korvane.1 ${PROJECT_SOURCE_DIR}/man/korvane-check.1
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${KV_DIST_DIR}/korvane.env.example
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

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

  file(INSTALL \"${KV_DIST_DIR}/korvane-rsyslog.conf\"
       DESTINATION \"\${KV_ETCDIR}/rsyslog.d\"
       RENAME 30-korvane.conf)
  file(INSTALL \"${KV_DIST_DIR}/korvane.logrotate\"
       DESTINATION \"\${KV_ETCDIR}/logrotate.d\"
       RENAME korvane)
")
