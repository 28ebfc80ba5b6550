# The user unit: filled in with the install paths and installed where the
# user manager looks for it (component "unit"). Both are decided when it is
# installed, from the prefix of that install (`cmake --install build
# --prefix ~/.local`), not from the one the build was configured with.
# The unit's Documentation= names the README installed here.
set(QUARN_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/quarn)
set(QUARN_USER_UNIT_DIR "" CACHE PATH "Where to install the user unit (empty: chosen by the install prefix)")
install(CODE "
set(quarn_unit_template \"${CMAKE_CURRENT_LIST_DIR}/quarnd.service.in\")
set(quarn_unit_file \"${CMAKE_CURRENT_BINARY_DIR}/quarnd.service\")
set(quarn_unit_dir \"${QUARN_USER_UNIT_DIR}\")
set(quarn_bindir \"${CMAKE_INSTALL_BINDIR}\")
set(quarn_docdir \"${QUARN_DOC_DIR}\")
set(quarn_datarootdir \"${CMAKE_INSTALL_DATAROOTDIR}\")
include(\"${CMAKE_CURRENT_LIST_DIR}/install_unit.cmake\")
" COMPONENT unit)
