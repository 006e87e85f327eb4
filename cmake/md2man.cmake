# Turns one Markdown man page into roff with go-md2man; run by the build as
#   cmake -DMD2MAN=... -DSRC=page.md [-DBODY=doc.md] -DOUT=page.N -DVERSION=... -P md2man.cmake
#
# SRC is a page of docs/man: a go-md2man title line ("% NAME SECTION ...") and
# top-level "#" sections.  "@PROJECT_VERSION@" and "@DATE@" in it are
# replaced (nothing else is, so "@" patterns in the text stay as written).
# With BODY, the page is SRC followed by the document BODY, whose own title
# (its first "# " line) is dropped and whose headings move up one level
# ("## X" becomes the section "# X", "### Y" a subsection), so a document
# of docs/ becomes the body of a man page without being copied by hand.
# A line of a code block that begins with "##" would move too; the
# documents used have none.  Exits with an error when go-md2man
# fails; OUT is then not written.
foreach(_var MD2MAN SRC OUT VERSION)
  if(NOT DEFINED ${_var})
    message(FATAL_ERROR "md2man.cmake: ${_var} not set")
  endif()
endforeach()

string(TIMESTAMP _date "%Y-%m-%d" UTC)
file(READ "${SRC}" _page)
string(REPLACE "@PROJECT_VERSION@" "${VERSION}" _page "${_page}")
string(REPLACE "@DATE@" "${_date}" _page "${_page}")

if(DEFINED BODY)
  file(READ "${BODY}" _body)
  # The document's title line goes; every deeper heading moves up a level.
  string(REGEX REPLACE "^# [^\n]*\n" "" _body "${_body}")
  string(REPLACE "\n##" "\n#" _body "${_body}")
  string(APPEND _page "\n${_body}")
endif()

set(_md "${OUT}.md")
file(WRITE "${_md}" "${_page}")
execute_process(COMMAND "${MD2MAN}" -in "${_md}" -out "${OUT}.tmp"
  RESULT_VARIABLE _rc ERROR_VARIABLE _err)
if(NOT _rc EQUAL 0)
  file(REMOVE "${OUT}.tmp")
  message(FATAL_ERROR "go-md2man failed on ${SRC}: ${_err}")
endif()
# Tables: the last column of each takes the room that is left ("x"), so
# tbl wraps its text blocks at the page width instead of running past it.
file(READ "${OUT}.tmp" _roff)
string(REGEX REPLACE "\n((l )*)l \\.\n" "\n\\1lx .\n" _roff "${_roff}")
file(WRITE "${OUT}.tmp" "${_roff}")
file(RENAME "${OUT}.tmp" "${OUT}")
