# Puts the scripts and licences into the page's template, each in place of
# its @NAME@. Run as cmake -P with TEMPLATE, OUTPUT and one variable a part.
cmake_minimum_required(VERSION 3.20)
file(READ ${TEMPLATE} page)
foreach(part KORVANE_PROGRAMS_JS RUN_PROGRAM_JS MAP_PICTURE_JS PAGE_JS FFLATE_JS)
	file(READ ${${part}} script)
	# A script that closed its own element would cut the page short.
	string(FIND "${script}" "</script" closing)
	if(NOT closing EQUAL -1)
		message(FATAL_ERROR "${${part}} holds </script and can't be put into the page")
	endif()
	# The page's own scripts travel without their comments and indentation,
	# which the source keeps; none of them has a line that starts in a
	# string.
	if(part MATCHES "^(RUN_PROGRAM|MAP_PICTURE|PAGE)_JS$")
		string(REGEX REPLACE "\n[\t ]*//[^\n]*" "" script "${script}")
		string(REGEX REPLACE "\n[\t ]+" "\n" script "${script}")
	endif()
	string(REPLACE "@${part}@" "${script}" page "${page}")
endforeach()
foreach(part KORVANE_LICENSE FFLATE_LICENSE RUNTIME_NOTICES MUSL_LICENSE APACHE_LICENSE)
	file(READ ${${part}} text)
	string(REPLACE "&" "&amp;" text "${text}")
	string(REPLACE "<" "&lt;" text "${text}")
	string(REPLACE "@${part}@" "${text}" page "${page}")
endforeach()
string(REPLACE "@KORVANE_VERSION@" "${KORVANE_VERSION}" page "${page}")
file(WRITE ${OUTPUT} "${page}")
