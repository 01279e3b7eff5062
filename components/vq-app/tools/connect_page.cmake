# Writes OUT: the strings.js at IN with its connect page set to the public site SITE (scheme and
# trailing slashes dropped, "/connect" added), so that the connect page and the privacy page come
# from one setting. OUT is rewritten only when its text changes. Sets VQ_CONNECT_PAGE.
string(REGEX REPLACE "^[A-Za-z]+://" "" VQ_CONNECT_PAGE "${SITE}")
string(REGEX REPLACE "/+$" "" VQ_CONNECT_PAGE "${VQ_CONNECT_PAGE}")
set(VQ_CONNECT_PAGE "${VQ_CONNECT_PAGE}/connect")
file(READ "${IN}" vq_strings_text)
set(vq_connect_line "export const connectPage = '[^'\n]*';")
if(NOT vq_strings_text MATCHES "${vq_connect_line}")
  message(FATAL_ERROR "${IN}: no connectPage line to set")
endif()
string(REGEX REPLACE "${vq_connect_line}" "export const connectPage = '${VQ_CONNECT_PAGE}';"
       vq_strings_text "${vq_strings_text}")
set(vq_strings_old "")
if(EXISTS "${OUT}")
  file(READ "${OUT}" vq_strings_old)
endif()
if(NOT vq_strings_old STREQUAL vq_strings_text)
  file(WRITE "${OUT}" "${vq_strings_text}")
endif()
