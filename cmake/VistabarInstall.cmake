# What `cmake --install` puts into the camera's package folder (the prefix, by default
# /usr/local/packages/vistabar, where the service's settings path is fixed):
#   bin/vistabar                  the service
#   lib/libqvoverlay.*            the overlay client library, for other camera applications
#   include/qvoverlay.h           its public header
#   lib/pkgconfig/qvoverlay.pc    how to compile and link against it
#   localdata/                    the settings folder, written by the service at run time
# The platform stand-ins (platform/) and the camera simulator (sim/) are not installed: on
# the camera the platform's own libraries and services take their place.

if(TARGET qvoverlay)
  install(TARGETS qvoverlay
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
  install(FILES ${PROJECT_SOURCE_DIR}/lib/qvoverlay/qvoverlay.h
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  # A static library brings its own dependencies and the C++ runtime into every program
  # that links it, C programs included.
  get_target_property(vb_qvoverlay_type qvoverlay TYPE)
  set(VB_QVOVERLAY_REQUIRES "glib-2.0 gobject-2.0 gio-2.0 gio-unix-2.0 cairo")
  if(vb_qvoverlay_type STREQUAL "STATIC_LIBRARY")
    string(APPEND VB_QVOVERLAY_REQUIRES " jansson")
    set(VB_QVOVERLAY_REQUIRES_PRIVATE "")
    set(VB_QVOVERLAY_LIBS "-lstdc++ -lm")
  else()
    set(VB_QVOVERLAY_REQUIRES_PRIVATE "jansson")
    set(VB_QVOVERLAY_LIBS "")
  endif()
  configure_file(${CMAKE_CURRENT_LIST_DIR}/qvoverlay.pc.in
    ${PROJECT_BINARY_DIR}/qvoverlay.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/qvoverlay.pc
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endif()

install(DIRECTORY DESTINATION localdata)
