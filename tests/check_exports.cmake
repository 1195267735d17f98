# SPDX-License-Identifier: GPL-2.0-or-later
# Copyright (C) 2026 The ZPK developers
# Fails unless the dynamic symbols that the library defines are exactly the
# expected exports (EXPECTED's, and EXPECTED_MORE's when given), each with
# its symbol version (NAME@@NODE), and the version node itself.  With -DDEMANGLE=ON, C++ names as the source spells
# them.
set(demangle "")
if(DEMANGLE)
  set(demangle --demangle)
endif()
execute_process(COMMAND nm -D --defined-only --with-symbol-versions ${demangle} ${LIBRARY}
                OUTPUT_VARIABLE listing RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${listing}")
set(names "")
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^[0-9a-fA-F]* *[A-Za-z] " "" name "${line}")
  list(APPEND names "${name}")
endforeach()
list(SORT names)
file(STRINGS ${EXPECTED} expected)
if(EXPECTED_MORE)
  file(STRINGS ${EXPECTED_MORE} more)
  list(APPEND expected ${more})
endif()
list(SORT expected)
if(NOT names STREQUAL expected)
  message(FATAL_ERROR "exported symbols differ\n  found:    ${names}\n  expected: ${expected}")
endif()
message(STATUS "exports: ${names}")
