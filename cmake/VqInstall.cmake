# The installed copy (`cmake --install <build> --prefix <dir>`), laid out as a Debian package lays out a program
# with executables of its own:
#   <prefix>/bin/velquarin                            a link to the program, which the desktop entry starts
#   <prefix>/lib/velquarin/VelquarinDesktop.exe       the program, with the stand-in worker beside it (where it looks)
#   <prefix>/share/applications/velquarin.desktop     the desktop entry
#   <prefix>/share/icons/hicolor/<size>/apps/velquarin.png, scalable/apps/velquarin.svg
# Everything else the program needs (pages, translations, tray images) is compiled in. An install straight into a
# prefix is a per-user install, as the Windows installer makes one: it writes the product's install record into the
# registry stand-in of the user who runs it, which makes the installed copy the installed app (start at login). A
# staged install (DESTDIR set, as a package build makes) writes no record: the package's files hold no user's data.
include(GNUInstallDirs)
set(VQ_INSTALL_APP_DIR "lib/velquarin" CACHE STRING "Where the program and the worker are installed, under the prefix")

add_executable(vq_install_record ${CMAKE_SOURCE_DIR}/tools/install/install_record.cpp)
target_compile_options(vq_install_record PRIVATE ${VQ_WARNINGS})
target_link_libraries(vq_install_record PRIVATE velquarin_desktop_lib)
# Built with the program, so that any build that can be installed has it.
add_dependencies(velquarin_desktop vq_install_record)

install(TARGETS velquarin_desktop velquarin_worker RUNTIME DESTINATION ${VQ_INSTALL_APP_DIR})
install(DIRECTORY ${VQ_ICON_DIR}/hicolor DESTINATION ${CMAKE_INSTALL_DATADIR}/icons)
install(FILES ${CMAKE_SOURCE_DIR}/resources/icons/velquarin.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
# The link and the entry name the prefix given at install time, so they are made then.
install(CODE "
set(VQ_INSTALL_APP_DIR \"${VQ_INSTALL_APP_DIR}\")
set(VQ_INSTALL_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
set(VQ_INSTALL_DATADIR \"${CMAKE_INSTALL_DATADIR}\")
set(VQ_INSTALL_RECORD \"$<TARGET_FILE:vq_install_record>\")
set(VQ_ENTRY_TEMPLATE \"${CMAKE_SOURCE_DIR}/resources/velquarin.desktop.in\")
set(VQ_VERSION \"${PROJECT_VERSION}\")
")
install(SCRIPT ${CMAKE_SOURCE_DIR}/cmake/VqInstallEntry.cmake)
