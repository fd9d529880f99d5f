# Writes OUTPUT: one line `ZARN_SYMBOL("<header>", "<name>")` for every ZARN_API function or variable that the
# headers in HEADER_DIR declare. Run as `cmake -DHEADER_DIR=... -DOUTPUT=... -P HostSymbols.cmake`.
# With -DFORMAT=map, OUTPUT is libzarn's linker version script instead: the declared C interface under ZARN_1,
# the runner's private C++ (ZARN_HOST_API: zarn::host, zarn::audit, zarn::api) under ZARN_HOST_PRIVATE, and
# everything else (inline code and templates of the libraries it uses) local.
file(GLOB headers ${HEADER_DIR}/*.h)
set(lines "")
foreach(header ${headers})
  get_filename_component(header_name ${header} NAME)
  # Read as text and split on line ends ourselves: brackets and semicolons in comments would otherwise
  # bend CMake's list splitting and hide every declaration after them.
  file(READ ${header} content)
  string(REPLACE ";" "<SEMI>" content "${content}")
  string(REPLACE "[" "<LB>" content "${content}")
  string(REPLACE "]" "<RB>" content "${content}")
  string(REPLACE "\n" ";" header_lines "${content}")
  set(decl "")
  set(in_decl FALSE)
  foreach(line IN LISTS header_lines)
    if(NOT in_decl AND line MATCHES "^ZARN_API ")
      set(in_decl TRUE)
      set(decl "")
    endif()
    if(in_decl)
      string(APPEND decl " ${line}")
      if(line MATCHES "<SEMI>")
        set(in_decl FALSE)
        if(decl MATCHES "^([^(]*)\\(")
          set(head "${CMAKE_MATCH_1}")  # a function: the name is the last word before "("
        else()
          string(REGEX REPLACE "(<LB>|<SEMI>).*$" "" head "${decl}")  # a variable: before "[" or ";"
        endif()
        if(head MATCHES "([A-Za-z_][A-Za-z0-9_]*)[ \t*]*$")
          if(FORMAT STREQUAL "map")
            string(APPEND lines "    ${CMAKE_MATCH_1};\n")
          else()
            string(APPEND lines "ZARN_SYMBOL(\"${header_name}\", \"${CMAKE_MATCH_1}\")\n")
          endif()
        endif()
      endif()
    endif()
  endforeach()
endforeach()
if(FORMAT STREQUAL "map")
  set(lines "ZARN_1 {\n  global:\n${lines}};\n\nZARN_HOST_PRIVATE {\n  global:\n    extern \"C++\" {\n      zarn::host::*;\n      zarn::audit::*;\n      zarn::api::*;\n    };\n  local:\n    *;\n};\n")
endif()
file(WRITE ${OUTPUT}.new "${lines}")
execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different ${OUTPUT}.new ${OUTPUT})
