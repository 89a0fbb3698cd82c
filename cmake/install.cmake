# What `cmake --install` puts where: the player, its manual page, and the
# decoder library with its header and pkg-config file. Each library target
# is installed where the build defines it.
include(GNUInstallDirs)

install(TARGETS sorvan RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/man/sorvan.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

if(TARGET sorvan_static)
  install(TARGETS sorvan_static ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
endif()
if(TARGET sorvan_shared)
  install(TARGETS sorvan_shared LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
endif()

if(TARGET sorvan_static OR TARGET sorvan_shared)
  install(FILES ${PROJECT_SOURCE_DIR}/include/sorvan/decoder.h
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/sorvan)

  # What a program that links libsorvan.a needs besides (the shared library
  # names them itself): the decoder is C++ inside, and its tables are built
  # once with std::call_once (pthread_once, in libc itself since glibc 2.34).
  set(PC_LIBS_PRIVATE "-lstdc++ -lm -lpthread")
  foreach(dir LIBDIR INCLUDEDIR)
    if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
      set(PC_${dir} "${CMAKE_INSTALL_${dir}}")
    else()
      set(PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
    endif()
  endforeach()
  # The prefix is known only when installing (`cmake --install --prefix`):
  # everything else is filled in now, the prefix then.
  set(PC_PREFIX "@PC_PREFIX@")
  set(SORVAN_PC ${PROJECT_BINARY_DIR}/pkgconfig/sorvan.pc)
  configure_file(${PROJECT_SOURCE_DIR}/sorvan.pc.in ${SORVAN_PC}.in @ONLY)
  install(CODE "
    set(PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
    configure_file(\"${SORVAN_PC}.in\" \"${SORVAN_PC}\" @ONLY)")
  install(FILES ${SORVAN_PC} DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endif()

# Everything `cmake --install` takes, built by one target: a build of the
# player alone (tools/play-demo) can then be installed too.
add_custom_target(installable)
foreach(target sorvan sorvan_static sorvan_shared)
  if(TARGET ${target})
    add_dependencies(installable ${target})
  endif()
endforeach()
