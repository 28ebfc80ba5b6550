# The user unit: filled in with the install paths, and installed where the
# user manager looks for it (component "unit").
# The unit's Documentation= names the README installed here.
set(QUARN_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/quarn)
set(QUARN_FULL_DOC_DIR ${CMAKE_INSTALL_FULL_DATAROOTDIR}/doc/quarn)
configure_file(${CMAKE_CURRENT_LIST_DIR}/quarnd.service.in ${CMAKE_CURRENT_BINARY_DIR}/quarnd.service @ONLY)
# The user manager looks for units of a system prefix under lib/systemd/user
# (/usr, /usr/local) and for the user's own under ~/.local/share/systemd/user
# ($XDG_DATA_HOME), never under ~/.local/lib: a prefix inside the home
# directory gets the unit below its data directory, which for ~/.local is
# that place. QUARN_USER_UNIT_DIR chooses another directory.
set(QUARN_USER_UNIT_DIR "" CACHE PATH "Where to install the user unit (empty: chosen by the install prefix)")
if(QUARN_USER_UNIT_DIR)
  set(quarn_unit_dir "${QUARN_USER_UNIT_DIR}")
else()
  set(quarn_unit_dir lib/systemd/user)
  if(DEFINED ENV{HOME} AND NOT "$ENV{HOME}" STREQUAL "" AND NOT "$ENV{HOME}" STREQUAL "/")
    set(quarn_home "$ENV{HOME}")
    cmake_path(IS_PREFIX quarn_home "${CMAKE_INSTALL_PREFIX}" NORMALIZE quarn_home_prefix)
    if(quarn_home_prefix)
      set(quarn_unit_dir ${CMAKE_INSTALL_DATAROOTDIR}/systemd/user)
    endif()
  endif()
endif()
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/quarnd.service DESTINATION ${quarn_unit_dir} COMPONENT unit)
