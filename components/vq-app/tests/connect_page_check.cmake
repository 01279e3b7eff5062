# The connect page of the support window follows the public site setting: the built strings.js
# names the configured site, and another site gives its own address in the one connectPage line.
function(expect_connect file expected)
  file(READ "${file}" text)
  string(REGEX MATCHALL "export const connectPage = '[^']*';" lines "${text}")
  list(LENGTH lines count)
  if(NOT count EQUAL 1)
    message(FATAL_ERROR "${file}: expected one connectPage line, found ${count}")
  endif()
  if(NOT lines STREQUAL "export const connectPage = '${expected}';")
    message(FATAL_ERROR "${file}: ${lines}, expected '${expected}'")
  endif()
endfunction()

string(REGEX REPLACE "^[A-Za-z]+://" "" host "${SITE}")
string(REGEX REPLACE "/+$" "" host "${host}")
expect_connect("${BUILT}" "${host}/connect")

file(MAKE_DIRECTORY "${WORK}")
foreach(pair "https://help.example.test|help.example.test/connect"
             "https://help.example.test:8443/|help.example.test:8443/connect"
             "https://example.org/support//|example.org/support/connect")
  string(REPLACE "|" ";" pair "${pair}")
  list(GET pair 0 site)
  list(GET pair 1 expected)
  set(SITE "${site}")
  set(IN "${STRINGS}")
  set(OUT "${WORK}/strings.js")
  include("${TOOL}")
  expect_connect("${OUT}" "${expected}")
endforeach()
