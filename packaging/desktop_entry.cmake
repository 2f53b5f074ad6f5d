# Writes the tray's desktop entry for the prefix it is being installed under; run at install
# time with KESTREL_ENTRY_TEMPLATE, KESTREL_ENTRY_OUTPUT and KESTREL_BINDIR set. Menus and
# autostart look Exec up on PATH, which always holds /usr/bin and /usr/local/bin; under any other
# prefix (~/.local is on PATH only once it existed at login, /opt never) the entry names the
# program by its path.
set(program "${CMAKE_INSTALL_PREFIX}/${KESTREL_BINDIR}/kestrel-relay-tray")
if(CMAKE_INSTALL_PREFIX MATCHES "^/usr(/local)?/?$")
  set(exec kestrel-relay-tray)
elseif(program MATCHES "^[A-Za-z0-9/._+-]+$")
  set(exec "${program}")
elseif(program MATCHES "[\n\r]")
  message(FATAL_ERROR "a desktop entry cannot name a program whose path holds a line break: "
                      "${program}")
else()
  # Quoted by the Desktop Entry rules: a backslash before " ` $ and \ inside the quotes, then
  # every backslash doubled again for the string value; % doubled so that it is no field code.
  set(exec "${program}")
  string(REPLACE "\\" "\\\\\\\\" exec "${exec}")
  string(REPLACE "\"" "\\\\\"" exec "${exec}")
  string(REPLACE "`" "\\\\`" exec "${exec}")
  string(REPLACE "\$" "\\\\\$" exec "${exec}")
  string(REPLACE "%" "%%" exec "${exec}")
  set(exec "\"${exec}\"")
endif()
file(READ "${KESTREL_ENTRY_TEMPLATE}" entry)
string(REPLACE "@KESTREL_RELAY_TRAY_EXEC@" "${exec}" entry "${entry}")
file(WRITE "${KESTREL_ENTRY_OUTPUT}" "${entry}")
