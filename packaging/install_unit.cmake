# Run by `cmake --install`: CMAKE_INSTALL_PREFIX is the prefix of this
# install. The user manager looks for units of a system prefix under
# lib/systemd/user (/usr, /usr/local) and for the user's own under
# ~/.local/share/systemd/user ($XDG_DATA_HOME), never under ~/.local/lib: a
# prefix inside the home directory gets the unit below its data directory,
# which for ~/.local is that place. QUARN_USER_UNIT_DIR chooses another
# directory.
function(quarn_full_path out dir)
  if(IS_ABSOLUTE "${dir}")
    set(${out} "${dir}" PARENT_SCOPE)
  else()
    set(${out} "${CMAKE_INSTALL_PREFIX}/${dir}" PARENT_SCOPE)
  endif()
endfunction()

quarn_full_path(QUARN_FULL_BINDIR "${quarn_bindir}")
quarn_full_path(QUARN_FULL_DOC_DIR "${quarn_docdir}")
if(NOT quarn_unit_dir)
  set(quarn_unit_dir lib/systemd/user)
  if(DEFINED ENV{HOME} AND NOT "$ENV{HOME}" STREQUAL "" AND NOT "$ENV{HOME}" STREQUAL "/")
    set(quarn_home "$ENV{HOME}")
    cmake_path(IS_PREFIX quarn_home "${CMAKE_INSTALL_PREFIX}" NORMALIZE quarn_home_prefix)
    if(quarn_home_prefix)
      set(quarn_unit_dir "${quarn_datarootdir}/systemd/user")
    endif()
  endif()
endif()
quarn_full_path(quarn_unit_dir "${quarn_unit_dir}")
file(READ "${quarn_unit_template}" quarn_unit_text)
string(CONFIGURE "${quarn_unit_text}" quarn_unit_text @ONLY)
file(WRITE "${quarn_unit_file}" "${quarn_unit_text}")
file(INSTALL DESTINATION "${quarn_unit_dir}" TYPE FILE FILES "${quarn_unit_file}")
