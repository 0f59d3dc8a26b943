# Makes a tool's manual page from its --help with help2man.
#
#   cmake -DHELP2MAN=/usr/bin/help2man -DTOOL=build/quorvanta-simulate -DVERSION=1.0
#         -DNAME="what it does" [-DSUBCOMMANDS="tree;alignment"] [-DTABLES="Moves and their"]
#         -DSEE_ALSO="quorvanta;..." -DOUTPUT=build/man/quorvanta-simulate.1 -P cmake/ManPage.cmake
#
# The tools print no --version, so the project's version is given. A subcommand's --help becomes
# a section of its own (COMMAND and the subcommand's name), made by help2man from a wrapper that runs
# `TOOL SUBCOMMAND`, and taken from its synopsis on with its sections turned into subsections.
# help2man reads a block of indented lines as a list of terms and their descriptions; a block of
# --help that is a table of columns (its heading line starts with one of TABLES) is kept as printed,
# in a block without filling. Pages name each other under SEE ALSO.

cmake_minimum_required(VERSION 3.25)

foreach(var HELP2MAN TOOL VERSION NAME OUTPUT)
  if(NOT ${var})
    message(FATAL_ERROR "ManPage.cmake: -D${var}=... is required")
  endif()
endforeach()
get_filename_component(tool_name "${TOOL}" NAME)
get_filename_component(out_dir "${OUTPUT}" DIRECTORY)
set(work "${out_dir}/${tool_name}.parts")
file(REMOVE_RECURSE "${work}")
file(MAKE_DIRECTORY "${work}")

# help2man's date comes from SOURCE_DATE_EPOCH where it is set; the month of the build otherwise.
function(help2man out)
  execute_process(COMMAND "${HELP2MAN}" --no-info --version-string=${VERSION} ${ARGN}
                          --output=${out}
                  RESULT_VARIABLE status ERROR_VARIABLE errors)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "help2man failed for ${tool_name} (${status}): ${errors}")
  endif()
endfunction()

set(include_text "")
foreach(sub IN LISTS SUBCOMMANDS)
  set(wrapper "${work}/${tool_name}-${sub}")
  file(WRITE "${wrapper}" "#!/bin/sh\nexec \"${TOOL}\" ${sub} \"$@\"\n")
  file(CHMOD "${wrapper}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
  help2man("${work}/${sub}.1" "--name=${sub}" "${wrapper}")
  file(READ "${work}/${sub}.1" page)
  string(FIND "${page}" "\n.SH SYNOPSIS\n" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "help2man made no synopsis of `${tool_name} ${sub} --help`")
  endif()
  math(EXPR at "${at} + 14")
  string(SUBSTRING "${page}" ${at} -1 body)
  string(REPLACE "\n.SH DESCRIPTION\n" "\n.PP\n" body "${body}")
  string(REPLACE "\n.SH OPTIONS\n" "\n.SS Options\n" body "${body}")
  string(REPLACE "\n.SH " "\n.SS " body "${body}")
  string(TOUPPER "${sub}" title)
  string(APPEND include_text "[COMMAND ${title}]\n${body}\n")
endforeach()

if(SEE_ALSO)
  set(refs "")
  foreach(page IN LISTS SEE_ALSO)
    if(refs)
      string(APPEND refs ",\n")
    endif()
    string(APPEND refs ".BR ${page} (1)")
  endforeach()
  string(APPEND include_text "[SEE ALSO]\n${refs}\n.PP\nThe reference of ${tool_name}, with examples, is docs/${tool_name}.md in the Quorvanta sources.\n")
endif()
file(WRITE "${work}/include.h2m" "${include_text}")

help2man("${work}/page.1" "--name=${NAME}" --section=1 --manual=Quorvanta "--source=Quorvanta ${VERSION}"
         "--include=${work}/include.h2m" "${TOOL}")
file(READ "${work}/page.1" page)

# Each table's lines as --help prints them, in place of the list help2man made of them.
if(TABLES)
  execute_process(COMMAND "${TOOL}" --help OUTPUT_VARIABLE help RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${tool_name} --help failed (${status})")
  endif()
  foreach(table IN LISTS TABLES)
    if(NOT help MATCHES "\n${table}[^\n]*\n((  [^\n]*\n)+)")
      message(FATAL_ERROR "${tool_name} --help has no table under a heading \"${table}...\"")
    endif()
    set(rows "${CMAKE_MATCH_1}")
    string(REPLACE "\\" "\\e" rows "${rows}")
    string(REPLACE "-" "\\-" rows "${rows}")
    if(NOT page MATCHES "\n\\.SS \"?${table}[^\n]*\n")
      message(FATAL_ERROR "help2man made no subsection \"${table}...\" of ${tool_name}")
    endif()
    string(FIND "${page}" "${CMAKE_MATCH_0}" at)
    string(LENGTH "${CMAKE_MATCH_0}" length)
    math(EXPR at "${at} + ${length}")
    string(SUBSTRING "${page}" 0 ${at} before)
    string(SUBSTRING "${page}" ${at} -1 after)
    # The list ends where the next paragraph or section begins.
    string(LENGTH "${after}" end)
    foreach(next IN ITEMS "\n.PP\n" "\n.SH " "\n.SS ")
      string(FIND "${after}" "${next}" found)
      if(NOT found EQUAL -1 AND found LESS end)
        set(end ${found})
      endif()
    endforeach()
    string(SUBSTRING "${after}" ${end} -1 after)
    set(page "${before}.nf\n${rows}.fi${after}")
  endforeach()
  file(WRITE "${work}/page.1" "${page}")
endif()

if(NOT page MATCHES "\n\\.SH OPTIONS\n")
  message(FATAL_ERROR "help2man found no options in `${tool_name} --help`")
endif()
file(RENAME "${work}/page.1" "${OUTPUT}")
file(REMOVE_RECURSE "${work}")
