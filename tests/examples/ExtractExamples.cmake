# Makes a compilable source of every code example of the public headers and the README, so that
# the examples are compiled whole, in order, as written.
#
# blocksupport_extract_examples(<out_var> SOURCE_DIR <dir> OUTPUT_DIR <dir> [EXCLUDE <regex>])
#
# The examples are read when the project is configured, and configuring runs again whenever one of
# the files read changes. In a header, an example is the code between the comment lines
# "clang-format off" and "clang-format on": the comment lines indented by three spaces ("//   " or
# " *   "). In the README it is a ```cpp block. Each example goes to a source of its own in
# OUTPUT_DIR, with #line pointing back to its file, after example_context.h (every public header
# and the standard headers the examples use):
#
# - an example that starts with a declaration (TEST, TEST_F, using, class, struct, namespace) is
#   compiled as written, in an unnamed namespace;
# - any other example is the body of a function that is compiled, never called; the names it
#   assumes (a signal, a bus, a configuration) are that function's parameters, listed in
#   example_parameters.cmake under "<file>:<number>", the number counting the file's examples from 1.
#
# <out_var> receives the sources. OUTPUT_DIR/examples.txt lists "<file>:<number>" of each. The
# headers are those of <dir>/*/include/, <dir>/*/*/include/ (the stand-ins) and
# <dir>/*/include/*/*/ (the test kit); EXCLUDE leaves out the files (relative paths) it matches.
include_guard(GLOBAL)
include(${CMAKE_CURRENT_LIST_DIR}/example_parameters.cmake)

# Lines of `file` as a list, with ; [ ] and \ replaced by placeholders so that the list survives.
function(_blocksupport_example_lines file out_var)
  file(READ "${file}" text)
  string(REPLACE "\\" "@BS@" text "${text}")
  string(REPLACE ";" "@SC@" text "${text}")
  string(REPLACE "[" "@LB@" text "${text}")
  string(REPLACE "]" "@RB@" text "${text}")
  string(REPLACE "\n" ";" lines "${text}")
  set(${out_var} "${lines}" PARENT_SCOPE)
endfunction()

function(_blocksupport_example_restore text out_var)
  string(REPLACE "@BS@" "\\" text "${text}")
  string(REPLACE "@SC@" ";" text "${text}")
  string(REPLACE "@LB@" "[" text "${text}")
  string(REPLACE "@RB@" "]" text "${text}")
  string(REPLACE "@NL@" "" text "${text}")
  set(${out_var} "${text}" PARENT_SCOPE)
endfunction()

# Writes `text` to `file` unless it already holds it, so that an unchanged example is not rebuilt.
function(_blocksupport_write_if_changed file text)
  file(WRITE "${file}.new" "${text}")
  file(COPY_FILE "${file}.new" "${file}" ONLY_IF_DIFFERENT)
  file(REMOVE "${file}.new")
endfunction()

# Writes the source of example `number` of `relative` whose code starts at line `first` (1-based);
# `body` holds one entry per line from `first` on, @NL@ where the line is not code or is empty.
function(_blocksupport_write_example relative number first body output_dir out_var)
  set(id "${relative}:${number}")
  # The first code line decides whether the example is a declaration or a function body.
  set(lead "")
  foreach(line IN LISTS body)
    if(NOT line STREQUAL "@NL@")
      set(lead "${line}")
      break()
    endif()
  endforeach()
  list(JOIN body "\n" code)
  _blocksupport_example_restore("${code}" code)
  set(text "// Example ${number} of ${relative}, made by tests/examples/ExtractExamples.cmake.\n")
  string(APPEND text "#include \"example_context.h\"\n\nnamespace {\n\n")
  if(lead MATCHES "^(TEST|TEST_F|TEST_P|using |class |struct |namespace )")
    string(APPEND text "#line ${first} \"${relative}\"\n${code}\n")
  else()
    set(parameters "")
    if(DEFINED "BLOCKSUPPORT_EXAMPLE_PARAMETERS_${id}")
      set(parameters "${BLOCKSUPPORT_EXAMPLE_PARAMETERS_${id}}")
    endif()
    string(APPEND text "[[maybe_unused]] void example(${parameters}) {\n"
                       "#line ${first} \"${relative}\"\n${code}\n}\n")
  endif()
  string(APPEND text "\n}  // namespace\n")
  string(MAKE_C_IDENTIFIER "${relative}_${number}" name)
  set(source "${output_dir}/${name}.cpp")
  _blocksupport_write_if_changed("${source}" "${text}")
  set(${out_var} "${source}" PARENT_SCOPE)
endfunction()

function(blocksupport_extract_examples out_var)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "SOURCE_DIR;OUTPUT_DIR;EXCLUDE" "")
  file(GLOB headers RELATIVE "${arg_SOURCE_DIR}"
       "${arg_SOURCE_DIR}/*/include/*.h" "${arg_SOURCE_DIR}/*/*/include/*.h"
       "${arg_SOURCE_DIR}/*/include/*/*/*.h")
  list(SORT headers)
  if(arg_EXCLUDE)
    list(FILTER headers EXCLUDE REGEX "${arg_EXCLUDE}")
  endif()
  set(sources "")
  set(manifest "")
  foreach(relative IN LISTS headers ITEMS README.md)
    set(file "${arg_SOURCE_DIR}/${relative}")
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${file}")
    _blocksupport_example_lines("${file}" lines)
    set(markdown OFF)
    if(relative MATCHES "\\.md$")
      set(markdown ON)
    endif()
    set(inside OFF)
    set(number 0)
    set(line_number 0)
    foreach(line IN LISTS lines)
      math(EXPR line_number "${line_number} + 1")
      if(NOT inside)
        if((markdown AND line STREQUAL "```cpp") OR
           (NOT markdown AND line MATCHES "clang-format off"))
          set(inside ON)
          set(first 0)
          set(body "")
          set(pending "")
        endif()
        continue()
      endif()
      if((markdown AND line MATCHES "^```") OR (NOT markdown AND line MATCHES "clang-format on"))
        set(inside OFF)
        math(EXPR number "${number} + 1")
        if(first EQUAL 0)
          message(FATAL_ERROR "${relative}:${line_number}: an example fence without code")
        endif()
        _blocksupport_write_example("${relative}" ${number} ${first} "${body}"
                                    "${arg_OUTPUT_DIR}" source)
        list(APPEND sources "${source}")
        string(APPEND manifest "${relative}:${number}\n")
        continue()
      endif()
      # The line's code, or nothing for a line that is not code (prose, an empty comment line).
      set(code "@NL@")
      set(is_code OFF)
      if(markdown)
        if(NOT line STREQUAL "")
          set(code "${line}")
        endif()
        set(is_code ON)
      elseif(line MATCHES "^(//|  *\\*)   ")
        string(REGEX REPLACE "^(//|  *\\*)   " "" code "${line}")
        set(is_code ON)
      endif()
      if(is_code AND first EQUAL 0)
        set(first ${line_number})
      endif()
      if(first GREATER 0)
        # Lines between code lines are kept (as empty lines), so that #line stays exact; those
        # after the last code line are dropped.
        list(APPEND pending "${code}")
        if(is_code)
          list(APPEND body ${pending})
          set(pending "")
        endif()
      endif()
    endforeach()
    if(inside)
      message(FATAL_ERROR "${relative}: an example fence that does not end")
    endif()
  endforeach()
  _blocksupport_write_if_changed("${arg_OUTPUT_DIR}/examples.txt" "${manifest}")
  set(${out_var} "${sources}" PARENT_SCOPE)
endfunction()
