# Runs at install time: writes the launcher with the installed program's full
# path in Exec and installs it. CMAKE_INSTALL_PREFIX is the prefix of this
# install; DESTDIR (a package's staging folder) is added by file(INSTALL).

if(IS_ABSOLUTE "${TOLVEK_INSTALL_BINDIR}")
  set(program "${TOLVEK_INSTALL_BINDIR}/${TOLVEK_PROGRAM_NAME}")
else()
  set(program "${CMAKE_INSTALL_PREFIX}/${TOLVEK_INSTALL_BINDIR}/${TOLVEK_PROGRAM_NAME}")
endif()

# One argument of Exec: quoted when it holds a reserved character, with '"',
# '`', '$' and '\' escaped inside the quotes and '%' doubled; then the file's
# own string escape for the backslashes.
set(exec "${program}")
string(REPLACE "%" "%%" exec "${exec}")
if(exec MATCHES "[ \t\"'\\\\><~|&;$*?#()`]")
  string(REGEX REPLACE "([\"`$\\\\])" "\\\\\\1" exec "${exec}")
  set(exec "\"${exec}\"")
endif()
string(REPLACE "\\" "\\\\" exec "${exec}")
# No launcher can hold a control character, escaped or not.
string(ASCII 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22 23 24 25 26 27 28 29 30 31 127
       control)
if(exec MATCHES "[${control}]")
  message(FATAL_ERROR "the program's path has a control character: ${program}")
endif()

file(READ "${TOLVEK_DESKTOP_ENTRY_TEMPLATE}" entry)
string(REPLACE "@TOLVEK_EXEC@" "${exec}" entry "${entry}")
# A folder of this install's own: installs to other prefixes may run at once.
string(RANDOM LENGTH 16 tag)
set(written "${TOLVEK_DESKTOP_ENTRY_FOLDER}/install-${tag}/${TOLVEK_DESKTOP_ENTRY_NAME}")
file(WRITE "${written}" "${entry}")

if(IS_ABSOLUTE "${TOLVEK_INSTALL_DATADIR}")
  set(applications "${TOLVEK_INSTALL_DATADIR}/applications")
else()
  set(applications "${CMAKE_INSTALL_PREFIX}/${TOLVEK_INSTALL_DATADIR}/applications")
endif()
file(INSTALL DESTINATION "${applications}" TYPE FILE FILES "${written}")
file(REMOVE_RECURSE "${TOLVEK_DESKTOP_ENTRY_FOLDER}/install-${tag}")
