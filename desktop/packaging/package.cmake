# The Debian package (cmake --build <folder> --target package): what the install rules put under
# /usr, with the program stripped and its library dependencies read from the binary by
# dpkg-shlibdeps. The desktop's own triggers refresh the icon cache and the entry list.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME murva-desktop)
set(CPACK_PACKAGE_VENDOR Murva)
set(CPACK_PACKAGE_CONTACT Murva)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Murva desktop companion: the Murva workspace beside TallyPrime")
set(CPACK_PACKAGE_DESCRIPTION
    "Shows the Murva web client in a window of its own and runs the agent that connects the Murva service to TallyPrime's XML server on the same computer.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_PRE_BUILD_SCRIPTS "${CMAKE_CURRENT_LIST_DIR}/folder_modes.cmake")
include(CPack)
